// Standard output and standard error of a call, caught for the tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace mdcmdtest {

// What a call writes on standard error and standard output, caught in files for its
// duration; gtest prints only after both streams are restored.
class Capture {
  public:
    Capture() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            file_[i] = std::tmpfile();
            saved_[i] = dup(i + 1);
            dup2(fileno(file_[i]), i + 1);
        }
    }
    ~Capture() {
        restore();
        for (FILE* f : file_)
            if (f != nullptr) std::fclose(f);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Standard output and standard error.
    std::pair<std::string, std::string> take() {
        restore();
        std::string text[2];
        for (int i = 0; i < 2; ++i) {
            std::rewind(file_[i]);
            for (int c; (c = std::fgetc(file_[i])) != EOF;) text[i] += static_cast<char>(c);
        }
        return {text[0], text[1]};
    }

  private:
    void restore() {
        if (saved_[0] < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            saved_[i] = -1;
        }
    }
    FILE* file_[2] = {};
    int saved_[2] = {-1, -1};
};

}  // namespace mdcmdtest
