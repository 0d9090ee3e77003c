// Files that unit tests write and read back.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testfile {

// Writes text to path (parents created, file replaced) with the given mode.
inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's complete lines, without their line ends; empty when it cannot be read.
inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = read_file(path);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

}  // namespace testfile
