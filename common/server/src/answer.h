// The one writer of operation answers: lines go into the connection's output pool while
// they fit; an answer that outgrows the room goes out whole as a file answer
// ("tmp/tmpcn<slot>.js" below the web root, mode 0600), sent after the reply head.
#pragma once

#include <string>

#include "webmc.h"

class Answer {
  public:
    Answer(request* r, char* out, int room);
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void add_text(const char* text, size_t len);
    // A count line as it reads once its placeholder ("KEY=", eight blanks, three tabs) has
    // been overwritten with the count: the blanks after the number stay.
    void add_count(const char* key, int count);
    // The handler's result: the bytes in the pool, or 0 once the answer is a file
    // (status 200 set, the file open as the slot's rfd), or -1 when it could not be kept.
    int finish();

  private:
    bool spill();

    request* r_;
    char* out_;
    int room_;
    int used_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    std::string path_;
};

// A whole answer of one fixed text (a refusal that replaces whatever was begun).
int answer_text(request* r, char* out, int room, const char* text);
