// The native program's lines on its standard output and error, which no caller waits for; what
// they promise is in line_output.h.

#include "line_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace velmora_web_demo::output {

namespace {

using Clock = std::chrono::steady_clock;

// The most bytes one write takes from a queue: what a pipe takes in one piece, so that the lines
// of one write are never interleaved with another writer's (the JVM writes to the same streams).
constexpr std::size_t kBatchBytes = PIPE_BUF;

// One stream's lines, each with its line end, and the thread that writes them.
struct Queue {
    explicit Queue(int descriptor) : fd(descriptor) {}
    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    std::deque<std::string> lines;
    std::size_t bytes = 0;
    long long droppedSinceTold = 0;
    bool writing = false;
    bool started = false;
};

std::atomic<long long> g_dropped{0};
std::atomic<long long> g_limited{0};

// Never destroyed: a writer may still be inside write() while the process ends.
Queue& queueOf(Stream stream) {
    static Queue* const out = new Queue(STDOUT_FILENO);
    static Queue* const err = new Queue(STDERR_FILENO);
    return stream == Stream::out ? *out : *err;
}

// Writes the whole text, however long the output takes it; gives up on an output that is gone.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Another program made the descriptor non-blocking: wait for room instead.
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, 100);
        } else {
            return;
        }
    }
}

void writeLines(Queue& queue) {
    std::string batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queue.mutex);
            queue.writing = false;
            queue.changed.notify_all();
            queue.changed.wait(lock, [&] { return !queue.lines.empty(); });
            while (!queue.lines.empty() &&
                   (batch.empty() || batch.size() + queue.lines.front().size() <= kBatchBytes)) {
                batch += queue.lines.front();
                queue.bytes -= queue.lines.front().size();
                queue.lines.pop_front();
            }
            queue.writing = true;
        }
        writeAll(queue.fd, batch);
        batch.clear();
    }
}

// Starts the queue's writer with every signal blocked, whatever the calling thread's mask: the
// signals the program waits for must reach only its own sigwait. Called with the queue's mutex
// held.
void startWriter(Queue& queue) {
    queue.started = true;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        std::thread([&queue] { writeLines(queue); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the lines wait, and past the bound they are dropped and counted.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void enqueue(Stream stream, std::string text) {
    text += '\n';
    Queue& queue = queueOf(stream);
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (!queue.started) {
        startWriter(queue);
    }
    if (queue.bytes + text.size() > kQueueBytes) {
        ++queue.droppedSinceTold;
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (queue.droppedSinceTold > 0) {
        // Where the lines went missing, in their place; a little over the bound at most.
        std::string notice = "velmora_web_demo: " + std::to_string(queue.droppedSinceTold) +
                             " lines of output dropped: the output took nothing\n";
        queue.bytes += notice.size();
        queue.lines.push_back(std::move(notice));
        queue.droppedSinceTold = 0;
    }
    queue.bytes += text.size();
    queue.lines.push_back(std::move(text));
    queue.changed.notify_all();
}

// The bound on lines of client text: a bucket of kClientLineBurst that refills at
// kClientLinesPerSecond.
struct ClientBound {
    std::mutex mutex;
    double tokens = kClientLineBurst;
    Clock::time_point refilled = Clock::now();
    long long leftOut = 0;
    Clock::time_point told{};
};

ClientBound& clientBound() {
    static ClientBound* const bound = new ClientBound();
    return *bound;
}

// Whether one more line of client text may be logged; sets `leftOut` to the count of lines to
// tell as left out before it (at most once a second), else 0.
bool takeClientLine(long long& leftOut) {
    ClientBound& bound = clientBound();
    std::lock_guard<std::mutex> lock(bound.mutex);
    const auto now = Clock::now();
    bound.tokens = std::min<double>(
        kClientLineBurst,
        bound.tokens +
            std::chrono::duration<double>(now - bound.refilled).count() * kClientLinesPerSecond);
    bound.refilled = now;
    leftOut = 0;
    if (bound.tokens < 1) {
        ++bound.leftOut;
        g_limited.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    bound.tokens -= 1;
    if (bound.leftOut > 0 && now - bound.told >= std::chrono::seconds(1)) {
        leftOut = bound.leftOut;
        bound.leftOut = 0;
        bound.told = now;
    }
    return true;
}

// The UTF-8 sequence that starts at text[i]: its length and code point, or 0 when the bytes
// there are not one (cut short, overlong, a surrogate, past U+10FFFF).
std::size_t decode(std::string_view text, std::size_t i, char32_t& c) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(i);
    std::size_t length;
    char32_t lowest;
    if (first < 0x80) {
        c = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        c = first & 0x1F;
        lowest = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        c = first & 0x0F;
        lowest = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        c = first & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Characters a terminal would take as an order rather than text: the C1 controls, and those
// that change the direction or order in which text is shown, or break a line.
bool isFormatting(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The letter of the escape that names the character (\n, \r, \t, \e and \\), or 0.
char namedEscape(char32_t c) {
    switch (c) {
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case 0x1B:
        return 'e';
    case '\\':
        return '\\';
    default:
        return 0;
    }
}

} // namespace

std::string escaped(std::string_view text, std::size_t limit) {
    std::string out;
    char piece[16];
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = decode(text, i, c);
        std::size_t pieceLength;
        if (length == 0) {
            pieceLength = static_cast<std::size_t>(
                std::snprintf(piece, sizeof piece, "\\x%02x", static_cast<unsigned char>(text[i])));
        } else if (const char name = namedEscape(c); name != 0) {
            piece[0] = '\\';
            piece[1] = name;
            pieceLength = 2;
        } else if (c < 0x20 || c == 0x7F) {
            pieceLength = static_cast<std::size_t>(
                std::snprintf(piece, sizeof piece, "\\x%02x", static_cast<unsigned>(c)));
        } else if (isFormatting(c)) {
            pieceLength = static_cast<std::size_t>(
                std::snprintf(piece, sizeof piece, "\\u%04x", static_cast<unsigned>(c)));
        } else {
            pieceLength = length;
            text.copy(piece, length, i);
        }
        if (limit != std::string::npos && out.size() + pieceLength > limit) {
            out += " ... (" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        out.append(piece, pieceLength);
        i += length == 0 ? 1 : length;
    }
    return out;
}

void line(Stream stream, std::string_view text) {
    enqueue(stream, escaped(text));
}

void clientLine(Stream stream, std::string_view prefix, std::string_view clientText) {
    long long leftOut = 0;
    if (!takeClientLine(leftOut)) {
        return;
    }
    if (leftOut > 0) {
        enqueue(stream, "velmora_web_demo: " + std::to_string(leftOut) +
                            " lines of client text not logged (at most " +
                            std::to_string(kClientLinesPerSecond) + " a second)");
    }
    enqueue(stream, escaped(prefix) + escaped(clientText, kClientTextBytes));
}

long long droppedLines() {
    return g_dropped.load(std::memory_order_relaxed);
}

long long limitedClientLines() {
    return g_limited.load(std::memory_order_relaxed);
}

bool flush(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (Stream stream : {Stream::out, Stream::err}) {
        Queue& queue = queueOf(stream);
        std::unique_lock<std::mutex> lock(queue.mutex);
        if (!queue.changed.wait_until(lock, deadline,
                                      [&] { return queue.lines.empty() && !queue.writing; })) {
            return false;
        }
    }
    return true;
}

} // namespace velmora_web_demo::output
