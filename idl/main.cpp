// velorin-ifgen: writes the C++ proxies and service classes of interface files.
//
//   velorin-ifgen [--python] [--output-dir DIR] FILE...
//   velorin-ifgen --check-compatible OLD NEW
//
// For each FILE, DIR/STEM.h and DIR/STEM.cpp, STEM being FILE's name without its extension
// (DIR, made when missing, defaults to the current folder); with --python, the Python module
// DIR/STEM.py and its stub DIR/STEM.pyi instead. Errors go to stderr as
// FILE:LINE:COLUMN: error: ...; exit status 0 when every file was generated, 1 when a file has
// errors or an output cannot be written, 2 on a usage error. --check-compatible writes nothing:
// exit status 0 when NEW can replace OLD under the evolution rule, 1 with each breaking change
// (or a file's errors) on stderr.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "idl/compatibility.h"
#include "idl/emit.h"
#include "idl/emit_python.h"
#include "idl/parser.h"

namespace {

namespace fs = std::filesystem;
using velorin::idl::emitHeader;
using velorin::idl::emitSource;
using velorin::idl::parseInterfaceFile;

// Larger interface files are refused rather than read: no interface needs a megabyte of text.
constexpr std::uintmax_t kMaxFileBytes = 1u << 20;

constexpr const char* kUsage =
    "usage: velorin-ifgen [--python] [--output-dir DIR] FILE...\n"
    "       velorin-ifgen --check-compatible OLD NEW\n";

bool readFile(const std::string& path, std::string* text) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        std::cerr << path << ": error: cannot read: " << error.message() << "\n";
        return false;
    }
    if (size > kMaxFileBytes) {
        std::cerr << path << ":1:1: error: the file has " << size
                  << " bytes: expected an interface file of at most " << kMaxFileBytes << "\n";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) {
        std::cerr << path << ": error: cannot read: " << std::strerror(errno) << "\n";
        return false;
    }
    *text = content.str();
    return true;
}

bool writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "velorin-ifgen: cannot write " << path.string() << "\n";
        return false;
    }
    return true;
}

// The checked model of the file at `path`, or its errors on stderr.
std::optional<velorin::idl::File> readInterfaceFile(const std::string& path) {
    std::string text;
    if (!readFile(path, &text))
        return std::nullopt;
    velorin::idl::ParseResult parsed = parseInterfaceFile(path, text);
    if (!parsed.diagnostics.empty()) {
        std::cerr << velorin::idl::formatDiagnostics(path, parsed.diagnostics);
        return std::nullopt;
    }
    return std::move(parsed.file);
}

bool generate(const std::string& path, const fs::path& outputDir, bool python) {
    const std::optional<velorin::idl::File> file = readInterfaceFile(path);
    if (!file)
        return false;
    const std::string stem = fs::path(path).stem().string();
    std::error_code error;
    fs::create_directories(outputDir, error);  // an error shows when the files are written
    if (python) {
        return writeFile(outputDir / (stem + ".py"), velorin::idl::emitPythonModule(*file, stem)) &&
               writeFile(outputDir / (stem + ".pyi"), velorin::idl::emitPythonStub(*file, stem));
    }
    return writeFile(outputDir / (stem + ".h"), emitHeader(*file, stem)) &&
           writeFile(outputDir / (stem + ".cpp"), emitSource(*file, stem));
}

// Exit status 0 when `newPath` can replace `oldPath`, else 1.
int checkCompatible(const std::string& oldPath, const std::string& newPath) {
    const std::optional<velorin::idl::File> oldFile = readInterfaceFile(oldPath);
    const std::optional<velorin::idl::File> newFile = readInterfaceFile(newPath);
    if (!oldFile || !newFile)
        return 1;
    const auto changes = velorin::idl::breakingChanges(*oldFile, *newFile);
    std::cerr << velorin::idl::formatBreakingChanges(oldPath, newPath, changes);
    return changes.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path outputDir = ".";
    std::vector<std::string> files;
    bool compatibility = false;
    bool python = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--output-dir" && i + 1 < argc) {
            outputDir = argv[++i];
        } else if (argument == "--check-compatible") {
            compatibility = true;
        } else if (argument == "--python") {
            python = true;
        } else if (argument == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (argument.starts_with("-")) {
            std::cerr << "velorin-ifgen: unknown option '" << argument << "'\n" << kUsage;
            return 2;
        } else {
            files.emplace_back(argument);
        }
    }
    if (compatibility && files.size() == 2)
        return checkCompatible(files[0], files[1]);
    if (compatibility) {
        std::cerr << "velorin-ifgen: --check-compatible takes two files, OLD and NEW\n" << kUsage;
        return 2;
    }
    if (files.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    bool ok = true;
    for (const std::string& file : files)
        ok = generate(file, outputDir, python) && ok;
    return ok ? 0 : 1;
}
