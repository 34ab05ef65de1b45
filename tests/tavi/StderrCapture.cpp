/*
 * Swaps descriptor 2 for a temporary file and puts it back in finish(), which the destructor
 * repeats without effect once m_file is null.
 */
#include "StderrCapture.h"

#include <unistd.h>

namespace tavi_test {

StderrCapture::StderrCapture() : m_savedFd(-1), m_file(std::tmpfile()) {
    std::fflush(stderr);
    if (m_file != nullptr) {
        m_savedFd = ::dup(2);
        ::dup2(::fileno(m_file), 2);
    }
}

StderrCapture::~StderrCapture() {
    finish();
}

std::string StderrCapture::finish() {
    std::string text;
    if (m_file == nullptr) {
        return text;
    }
    std::fflush(stderr);
    ::dup2(m_savedFd, 2);
    ::close(m_savedFd);
    // The duplicated descriptor shares its offset with m_file, which therefore stands after the
    // captured text.
    std::rewind(m_file);
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) {
        text.append(buffer, count);
    }
    std::fclose(m_file);
    m_file = nullptr;
    return text;
}

} // namespace tavi_test
