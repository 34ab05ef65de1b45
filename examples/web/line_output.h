#ifndef VELMORA_WEB_DEMO_LINE_OUTPUT_H
#define VELMORA_WEB_DEMO_LINE_OUTPUT_H

// The native program's lines on its standard output and error, which no caller waits for: a line
// is queued, within a bound of bytes per stream, and written by a thread of that stream's own, so
// that an output nobody reads (a full pipe, a stopped terminal) holds up no request, no handler
// and no signal. A line that finds its queue full is dropped and counted; once the output takes
// lines again, a line says how many were lost.
//
// Every line is escaped: control characters (C0, DEL, C1), the characters that reorder text on a
// terminal and bytes that are not UTF-8 become visible escapes (\n, \e, \x9b, \u202e, ...), so
// no text can begin a line of its own or drive the terminal. Text that a client sent goes through
// clientLine, which cuts it to a few hundred bytes and lets at most kClientLinesPerSecond such
// lines a second through (after a burst of kClientLineBurst); the rest are counted and told in one
// line a second at most, so one client cannot fill a disk through the log.
//
// Every function may be called from any thread, at any time until the process ends; the threads
// are started at the first line and never joined.

#include <chrono>
#include <string>
#include <string_view>

namespace velmora_web_demo::output {

enum class Stream { out, err };

// Lines of client text let through per second, after a burst of kClientLineBurst.
constexpr int kClientLinesPerSecond = 10;
constexpr int kClientLineBurst = 50;
// Bytes of a client's text kept in its line, escapes counted; the rest is cut and its length told.
constexpr std::size_t kClientTextBytes = 200;
// Bytes of lines a stream may have waiting for its output.
constexpr std::size_t kQueueBytes = 16 * 1024;

// Queues one line of the program's own (without its line end) for the stream.
void line(Stream stream, std::string_view text);

// Queues a line of `prefix` (the program's own words) and a client's text, escaped and cut,
// unless more such lines came in the last second than the bound lets through.
void clientLine(Stream stream, std::string_view prefix, std::string_view clientText);

// Lines dropped so far because their stream's output took nothing, and lines of client text left
// out by the bound.
long long droppedLines();
long long limitedClientLines();

// Waits, at most `within`, until every line queued so far is written; false if some are not.
bool flush(std::chrono::milliseconds within);

// The text with its control characters, reordering characters and bytes that are not UTF-8
// escaped, and backslashes doubled; at most `limit` bytes of it are kept (whole escapes and
// characters), followed, when it was cut, by "... (N bytes)".
std::string escaped(std::string_view text, std::size_t limit = std::string::npos);

} // namespace velmora_web_demo::output

#endif
