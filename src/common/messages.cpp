/*
 * Keeps one process-wide message handler and one progress handler, both guarded by the same mutex.
 * Setters wrap the new handler in a shared pointer and swap it in under the lock. Emitters copy
 * the current pointer under the lock and call it only after the lock is released, so a slow
 * handler never blocks a thread that is installing a replacement. With no message handler, a line
 * goes to standard output or standard error through std::endl; with no progress handler, the event
 * is dropped.
 */
#include "common/messages.h"

#include <iostream>
#include <memory>
#include <mutex>

namespace messages {

namespace {

// Function-local statics are built on first use, so the lock exists before any handler is
// installed, whatever the order of static initialisation.
std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Shared, so that a line being handed over keeps its handler alive while another thread replaces it.
std::shared_ptr<const Handler>& currentHandler() {
    static std::shared_ptr<const Handler> handler;
    return handler;
}

std::shared_ptr<const ProgressHandler>& currentProgressHandler() {
    static std::shared_ptr<const ProgressHandler> handler;
    return handler;
}

}  // namespace

void setHandler(Handler handler) {
    std::shared_ptr<const Handler> next;
    if (handler) next = std::make_shared<const Handler>(std::move(handler));
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        currentHandler().swap(next);
    }
    // The old handler is released outside the lock: releasing it may itself need other locks.
}

void emit(Stream stream, const std::string& line) {
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        handler = currentHandler();
    }
    // The handler runs on its own copy of the pointer, so it stays alive even if setHandler
    // replaces it meanwhile.
    if (handler) {
        (*handler)(stream, line);
        return;
    }
    std::ostream& out = stream == Stream::Out ? std::cout : std::cerr;
    out << line << std::endl;
}

const char* streamName(Stream stream) { return stream == Stream::Out ? "stdout" : "stderr"; }

void setProgressHandler(ProgressHandler handler) {
    std::shared_ptr<const ProgressHandler> next;
    if (handler) next = std::make_shared<const ProgressHandler>(std::move(handler));
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        currentProgressHandler().swap(next);
    }
}

void progressEvent(const std::string& stage, uint64_t done, uint64_t total) {
    std::shared_ptr<const ProgressHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        handler = currentProgressHandler();
    }
    if (handler) (*handler)(stage, done, total);
}

}  // namespace messages
