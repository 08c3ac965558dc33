#pragma once
// The one way out for the library's messages: progress lines, warnings and notices. Each message is
// one line handed over without its end of line. By default progress goes to standard output and
// warnings and notices to standard error, each line ended and flushed; a program may route them
// elsewhere (a log, a progress bar) by installing its own handler.

#include <cstdint>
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

// Progress as counts, for progress bars: apart from the lines above, which are for people and may
// be reworded at any time. An operation reports a stage as events (stage, done, total): the first
// has done == 0, done never decreases, and the last has done == total. Events go only to an
// installed handler; by default nothing is written.

/// Clustering: fingerprint records of the bins the run clusters (one event per bin).
inline constexpr char kStageCluster[] = "cluster";
/// Appending: molecules of the call written (one event per popcount bin, the last once the
/// molecule table holds them). An append of nothing reports nothing.
inline constexpr char kStageAppend[] = "append";
/// Updating: molecules of the call written; the bins it touched are then clustered again, which
/// reports stage "cluster".
inline constexpr char kStageUpdate[] = "update";
/// Checking a store file: bin groups read and checked (once its header is found sound).
inline constexpr char kStageCheck[] = "check";
/// Loading a store for searching: popcount bins loaded.
inline constexpr char kStageLoad[] = "load";
/// Deleting molecules: molecules of the call removed (one event per popcount bin they leave, the
/// last once the molecule table and the data columns are rewritten). Ids none of which is stored
/// report nothing.
inline constexpr char kStageDelete[] = "delete";
/// Widening the ids: records rewritten with the wider layout (one event per popcount bin, the
/// last once the molecule table points at the new records).
inline constexpr char kStageWiden[] = "widen";
/// Neighbour graphs of a whole store: query rows searched (one event per slice of rows).
inline constexpr char kStageNeighbours[] = "neighbours";
/// Diversity picking: molecules picked (one event per pick).
inline constexpr char kStagePick[] = "pick";

/// Receives every progress event; like Handler, only ever called from the thread that runs the
/// operation, never from the worker threads of a parallel loop.
using ProgressHandler = std::function<void(const std::string& stage, uint64_t done, uint64_t total)>;

/// Installs handler; an empty one removes it.
void setProgressHandler(ProgressHandler handler);

/// Hands one event to the current progress handler, if any.
void progressEvent(const std::string& stage, uint64_t done, uint64_t total);

}  // namespace messages
