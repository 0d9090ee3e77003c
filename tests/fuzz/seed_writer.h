// What the parts of the seed generator share: the corpus folder and the writer of its files.
// The parts that build records with a module's private encoders live in that module's
// test/fuzz; the rest is seeds.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace seeds {

using Bytes = std::vector<uint8_t>;

inline std::filesystem::path& root() {
    static std::filesystem::path dir;
    return dir;
}

inline void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(root() / target);
    std::ofstream(root() / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
void append(Bytes& b, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void api_seeds();    // cluster API requests and converter records (libmoxapisv)
void event_seeds();  // event records (libmoxlog)
void trans_seeds();  // transaction packets and node lists (libmoxtrncl)
void xml_seeds();    // look-up paths, documents and tree files (libmoxxml)
void rc_seeds();     // talk records and API requests of the control daemon (moxrc)

}  // namespace seeds
