/*
 * Runs loadDeclaredServices over real folders made fresh for each test, and checks which
 * declarations come back and in what order. A test writes files into the packaged and
 * administrator folders, then calls load(), which hands over both, a folder that does not exist,
 * the test's effective uid and a resolver that knows every user name. A declaration left out is
 * therefore refused for its text, mode, file name or service name, not for an unknown account.
 */
#include "declared_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velorin::servicemanager {
namespace {

// Every user name resolves to the account running the test, so "user me" in the declarations needs
// no such account on the machine.
AccountResolver anyoneIsTheDaemon() {
    return AccountResolver{
        [](const std::string& name) -> std::optional<UserRecord> {
            return UserRecord{::geteuid(), ::getegid(), name, "/", {::getegid()}};
        },
        [](const std::string&) -> std::optional<uint32_t> { return std::nullopt; },
        []() -> std::optional<std::string> { return std::nullopt; }};
}

// Two folders of declarations, removed with the test.
class DeclaredServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/velorin-declared-test.XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        root_ = folder;
        ASSERT_EQ(::mkdir(packaged().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(administrator().c_str(), 0755), 0);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string packaged() const { return root_ + "/packaged"; }
    std::string administrator() const { return root_ + "/etc"; }

    // The mode is set by chmod because the umask cuts the mode of a newly created file: under 022,
    // the 0664 and 0666 cases would come out as 0644.
    void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::vector<ServiceDeclaration> load() {
        return loadDeclaredServices({packaged(), administrator(), root_ + "/missing"}, ::geteuid(),
                                    anyoneIsTheDaemon());
    }

    std::string root_;
};

TEST_F(DeclaredServicesTest, TheAdministratorsFileReplacesThePackagedOneOfItsName) {
    write(packaged() + "/echo.service", "name echo\nrun /bin/packaged\nuser me\n");
    write(administrator() + "/echo.service", "name echo\nrun /bin/administrator\nuser me\n");
    write(packaged() + "/other.service", "name other\nrun /bin/other\nuser me\n");
    write(packaged() + "/notes.txt", "not a declaration");
    // This one has the right ending and a well-formed text, so only its leading dot keeps it out.
    write(packaged() + "/.hidden.service", "name hidden\nrun /bin/hidden\nuser me\n");
    const std::vector<ServiceDeclaration> read = load();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].key, "echo");
    EXPECT_EQ(read[0].command, std::vector<std::string>{"/bin/administrator"});
    EXPECT_EQ(read[1].key, "other");
}

TEST_F(DeclaredServicesTest, EachBadFileIsRefusedAloneAndTheOthersStand) {
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        mode_t mode;
    };
    // Each file is wrong in one way only: the two writable ones are well formed, and the last is
    // refused only because good.service declares the same name.
    const Case cases[] = {
        {"malformed", "bad.service", "name bad\nrun relative\nuser me\n", 0644},
        {"writable by its group", "group.service", "name grouped\nrun /bin/a\nuser me\n", 0664},
        {"writable by anyone", "world.service", "name world\nrun /bin/a\nuser me\n", 0666},
        {"a name an earlier file has", "zz.service", "name good\nrun /bin/b\nuser me\n", 0644},
    };
    write(packaged() + "/good.service", "name good\nrun /bin/good\nuser me\n");
    for (const Case& c : cases) {
        write(packaged() + "/" + c.file, c.text, c.mode);
    }
    const std::vector<ServiceDeclaration> read = load();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].key, "good");
}

}  // namespace
}  // namespace velorin::servicemanager
