#pragma once
// The one way out for the library's messages: progress lines, warnings and notices. Each message is
// one line handed over without its end of line. By default progress goes to standard output and
// warnings and notices to standard error, each line ended and flushed; a program may route them
// elsewhere (a log, a progress bar) by installing its own handler.

#include <functional>
#include <string>

namespace messages {

enum class Stream { Out, Err };

/// Receives every line; it is only ever called from the thread that runs the operation, one line
/// at a time, never from the worker threads of a parallel loop.
using Handler = std::function<void(Stream stream, const std::string& line)>;

/// Installs handler; an empty one restores the default.
void setHandler(Handler handler);

/// Hands one line to the current handler.
void emit(Stream stream, const std::string& line);

inline void progress(const std::string& line) { emit(Stream::Out, line); }
inline void warning(const std::string& line) { emit(Stream::Err, line); }

/// "stdout" or "stderr": the stream's name as handed to handlers outside C++.
const char* streamName(Stream stream);

}  // namespace messages
