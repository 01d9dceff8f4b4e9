/*
 * Implements throwing and the TRY block's bookkeeping. A throw fills an Exception_Frame_T; when
 * the thread has a TRY block active it travels as a C++ Exception_Thrown to that block, and
 * otherwise it goes to Container_AbortHandler. Each block raises _depth once, lowers it once, and
 * walks its state through the clauses until end passes on what was left.
 */
#include "exceptions/Exception.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Container.h"

const Exception_T AssertException = {"AssertException"};
const Exception_T NumberFormatException = {"NumberFormatException"};
const Exception_T MemoryException = {"MemoryException"};
const Exception_T IOException = {"IOException"};
const Exception_T SQLException = {"SQLException"};

// Number of TRY blocks active on the calling thread: the thread's exception stack.
static thread_local int _depth = 0;
static std::once_flag _once;

void Exception_init(void) {
    std::call_once(_once, [] {});
}

int Exception_depth(void) {
    return _depth;
}

Exception_Block::Exception_Block() {
    _depth++;
    pushed = true;
}

Exception_Block::~Exception_Block() {
    pop();
}

// Every clause's close calls this, and so does the destructor, but pushed lets only the first call
// lower _depth, so the count stays right.
void Exception_Block::pop() noexcept {
    if (pushed) {
        pushed = false;
        _depth--;
    }
}

void Exception_Block::caught(const Exception_Thrown &e) noexcept {
    // The state is still entered only when the body threw. A CATCH or ELSE sets handled, and a
    // FINALLY sets finalized or keeps thrown, so a throw after any clause began counts as a
    // handler failure.
    bool inBody = state == Exception_entered;
    pop();
    frame = e.frame;
    if (inBody)
        state = Exception_thrown;
    else
        handlerFailed = true; // a handler or FINALLY threw: skip the rest, pass it on
}

bool Exception_Block::match(const Exception_T *type) noexcept {
    // Once handlerFailed is set, every later clause is skipped. For example, after IOException:
    // CATCH(SQLException) fails, CATCH(IOException) sets handled, and a following ELSE then fails.
    if (state == Exception_thrown && !handlerFailed && frame.exception == type) {
        state = Exception_handled;
        return true;
    }
    return false;
}

bool Exception_Block::matchAny() noexcept {
    if (state == Exception_thrown && !handlerFailed) {
        state = Exception_handled;
        return true;
    }
    return false;
}

bool Exception_Block::enterFinally() noexcept {
    if (handlerFailed) return false;
    if (state == Exception_entered) state = Exception_finalized;
    return true;
}

void Exception_Block::end() {
    if (state == Exception_thrown || handlerFailed) {
        Exception_Frame_T f = frame;
        Exception_rethrow(&f);
    }
}

static void _uncaught(const Exception_Frame_T &f, bool hasMessage) {
    const char *func = f.func ? f.func : "?";
    const char *file = f.file ? f.file : "?";
    // Without a message, the type's address takes the place of text. The location is printed
    // unless a message is given outside Container_Debug.
    if (!hasMessage)
        Container_AbortHandler("%s: 0x%p\n raised in %s at %s:%d\n", f.exception->name,
                               (const void *)f.exception, func, file, f.line);
    else if (Container_Debug)
        Container_AbortHandler("%s: %s\n raised in %s at %s:%d\n", f.exception->name, f.message,
                               func, file, f.line);
    else
        Container_AbortHandler("%s: %s\n", f.exception->name, f.message);
}

static void _raise(const Exception_Frame_T &f, bool hasMessage) {
    if (_depth > 0) throw Exception_Thrown{f};
    _uncaught(f, hasMessage);
}

void Exception_vthrow(const Exception_T *e, const char *func, const char *file, int line,
                      const char *cause, va_list ap) {
    ASSERT(e);
    Exception_Frame_T f;
    f.exception = e;
    f.func = func;
    f.file = file;
    f.line = line;
    if (cause) {
        char buf[EXCEPTION_MESSAGE_LENGTH];
        vsnprintf(buf, sizeof(buf) - 1, cause, ap);
        buf[EXCEPTION_MESSAGE_LENGTH - 2] = 0; // at most 510 characters
        memcpy(f.message, buf, sizeof(f.message));
    }
    _raise(f, cause != nullptr);
}

void Exception_throw(const Exception_T *e, const char *func, const char *file, int line,
                     const char *cause, ...) {
    va_list ap;
    va_start(ap, cause);
    Exception_vthrow(e, func, file, line, cause, ap);
    va_end(ap);
}

void Exception_rethrow(const Exception_Frame_T *frame) {
    ASSERT(frame && frame->exception);
    _raise(*frame, frame->message[0] != 0);
}
