/*
 * Keeps the held names and their users in a text file: a header line, then one line per name.
 * Saving goes through NameStateWriter, which gathers lines in a buffer, writes them to a temporary
 * file and, in finish(), syncs that file and renames it over the real one; the first failure stays
 * in status_ and stops the steps after it. Loading is all or nothing: owner, header and each line
 * must pass before the caller's vector gets a name.
 */
#include "name_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/errno_status.h"
#include "base/write_all.h"
#include "hex_digits.h"
#include "name_rules.h"
#include "small_file.h"

namespace velorin::servicemanager {

namespace {

constexpr std::string_view kHeader = "velorin-names 1\n";
constexpr size_t kMaxNameStateBytes =
    kHeader.size() + kMaxNameStateEntries * kMaxNameStateLineBytes;

// "UID HEX\n": the name as its UTF-16 units, four hex digits each, so that any name travels.
void appendLine(std::string* out, std::u16string_view name, uid_t uid) {
    out->append(std::to_string(uid)).push_back(' ');
    for (const char16_t unit : name) {
        appendHex(out, unit, 4);
    }
    out->push_back('\n');
}

// Reverses appendLine for a line without its newline: "1000 00610062" gives uid 1000 and the name
// "ab". On false, `held` may be partly filled and must be dropped.
bool parseLine(std::string_view line, HeldName* held) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    // Stopping anywhere but at the space means stray characters, as in "10x 0061"; a number too
    // large for uid_t comes back as an error.
    const auto [end, error] = std::from_chars(line.data(), line.data() + space, held->uid);
    if (error != std::errc() || end != line.data() + space) {
        return false;
    }
    const std::string_view hex = line.substr(space + 1);
    if (hex.empty() || hex.size() % 4 != 0) {
        return false;
    }
    held->name.clear();
    for (size_t at = 0; at < hex.size(); at += 4) {
        uint16_t unit = 0;
        const auto [unitEnd, unitError] =
            std::from_chars(hex.data() + at, hex.data() + at + 4, unit, 16);
        if (unitError != std::errc() || unitEnd != hex.data() + at + 4) {
            return false;
        }
        held->name.push_back(static_cast<char16_t>(unit));
    }
    // Well-formed hex can still spell a forbidden name, such as 000a, a newline.
    return isValidServiceName(held->name);
}

}  // namespace

std::string nameStatePath(std::string_view socketPath) {
    return std::string(socketPath) + ".names";
}

NameStateWriter::NameStateWriter(std::string path)
    : path_(std::move(path)), temporary_(path_ + ".new") {
    ::unlink(temporary_.c_str());  // a leftover of a write cut short; unlink follows no link
    file_.reset(
        ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_) {
        status_ = statusFromErrno(errno);
        return;
    }
    // add() flushes at 65536 bytes, so the buffer holds less than that before a line of at most
    // 1036 goes in: with this room it need not grow.
    buffer_.reserve(kWriteBufferBytes + kMaxNameStateLineBytes);
    buffer_.append(kHeader);
}

NameStateWriter::~NameStateWriter() {
    // finish() closes file_ before the rename, so a descriptor still open here means an unfinished
    // write.
    if (file_) {
        file_.reset();
        ::unlink(temporary_.c_str());
    }
}

void NameStateWriter::add(std::u16string_view name, uid_t uid) {
    if (status_ != kOk) {
        return;
    }
    appendLine(&buffer_, name, uid);
    if (buffer_.size() >= kWriteBufferBytes) {
        flush();
    }
}

void NameStateWriter::flush() {
    if (status_ == kOk) {
        status_ = writeAll(file_.get(), buffer_);
    }
    buffer_.clear();
}

status_t NameStateWriter::finish() {
    flush();
    // Synced before the rename: otherwise a crash could leave the real name on a file whose
    // contents never reached the disk.
    if (status_ == kOk && ::fsync(file_.get()) != 0) {
        status_ = statusFromErrno(errno);
    }
    if (status_ == kOk) {
        file_.reset();
        // file_ is closed by now, so the destructor will not remove the temporary file; a failed
        // rename has to do it here.
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
            status_ = statusFromErrno(errno);
            ::unlink(temporary_.c_str());
        }
    }
    return status_;
}

status_t writeNameState(const std::string& path, const std::vector<HeldName>& names) {
    NameStateWriter writer(path);
    for (const HeldName& held : names) {
        writer.add(held.name, held.uid);
    }
    return writer.finish();
}

status_t readNameState(const std::string& path, std::vector<HeldName>* names, std::string* why) {
    names->clear();
    const auto refuse = [why](std::string reason) {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return kBadValue;
    };
    struct stat info {};
    std::string text;
    const int failure = readSmallFile(path, kMaxNameStateBytes, &info, &text);
    if (failure == ENOENT) {
        return kOk;
    }
    if (failure != 0) {
        return refuse(readFailureReason(failure, kMaxNameStateBytes));
    }
    // Another user's file could hand that user every name: nothing of it is taken.
    if (info.st_uid != ::geteuid()) {
        return refuse("it belongs to uid " + std::to_string(info.st_uid) + ", not to uid " +
                      std::to_string(::geteuid()) + " of this daemon");
    }
    std::string_view rest = text;
    if (!rest.starts_with(kHeader)) {
        return refuse("not a state file of this daemon");
    }
    rest.remove_prefix(kHeader.size());
    // Filled apart from `names`, so that a bad line late in the file leaves the caller with none.
    std::vector<HeldName> read;
    size_t lineNumber = 1;
    while (!rest.empty()) {
        ++lineNumber;
        const size_t end = rest.find('\n');
        HeldName held;
        if (read.size() == kMaxNameStateEntries) {
            return refuse("more than " + std::to_string(kMaxNameStateEntries) + " names");
        }
        if (end == std::string_view::npos || end > kMaxNameStateLineBytes ||
            !parseLine(rest.substr(0, end), &held)) {
            return refuse("line " + std::to_string(lineNumber) + " is not a held name");
        }
        read.push_back(std::move(held));
        rest.remove_prefix(end + 1);
    }
    *names = std::move(read);
    return kOk;
}

}  // namespace velorin::servicemanager
