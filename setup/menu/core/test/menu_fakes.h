// Table-backed stand-ins for the menu core's system interfaces.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "menu_core/menu_system.h"

namespace menu::test {

struct FakeProfile : ProfileSource {
    std::map<std::pair<std::string, std::string>, std::string> texts;
    std::map<std::pair<std::string, std::string>, unsigned> numbers;
    std::vector<std::string> read_keys;  // "section/key", in the order read

    void set(const std::string& section, const std::string& key, const std::string& value) {
        texts[{section, key}] = value;
    }
    std::string text(std::string_view section, std::string_view key) override {
        read_keys.push_back(std::string(section) + "/" + std::string(key));
        auto it = texts.find({std::string(section), std::string(key)});
        return it == texts.end() ? "" : it->second;
    }
    unsigned number(std::string_view section, std::string_view key, unsigned fallback) override {
        auto it = numbers.find({std::string(section), std::string(key)});
        return it == numbers.end() ? fallback : it->second;
    }
};

struct FakeRegistry : Registry {
    std::set<std::string> keys;
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::vector<std::string> asked;

    bool key_exists(std::string_view key) override {
        asked.emplace_back(key);
        return keys.count(std::string(key)) != 0;
    }
    std::optional<std::string> text(std::string_view key, std::string_view value) override {
        auto it = values.find({std::string(key), std::string(value)});
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

struct FakeLauncher : Launcher {
    bool succeeds = true;
    std::vector<std::string> lines;
    bool start(const std::string& line) override {
        lines.push_back(line);
        return succeeds;
    }
};

struct FakeLocale : LocaleInfo {
    unsigned language = 0x09;
    std::string country = "United States";
    unsigned primary_language() override { return language; }
    std::string country_in_english() override { return country; }
};

}  // namespace menu::test
