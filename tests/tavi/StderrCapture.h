#ifndef TAVI_TESTS_STDERRCAPTURE_H
#define TAVI_TESTS_STDERRCAPTURE_H

#include <cstdio>
#include <string>

namespace tavi_test {

// Redirects file descriptor 2 (standard error, also Java's System.err) into a temporary file until
// finish(), which returns what was written.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string finish();

private:
    int m_savedFd;
    std::FILE* m_file;
};

} // namespace tavi_test

#endif
