#ifndef EXCEPTION_INCLUDED
#define EXCEPTION_INCLUDED

#include <stdarg.h>
#include <stddef.h>

/*
 * Exceptions. A type is a named constant identified by its address; its name is used
 * only in reports. THROW raises an exception; the nearest enclosing TRY block on the
 * same thread catches it. With no TRY active the exception is reported at once through
 * Container_AbortHandler, which ends the process.
 *
 *   TRY
 *       ...
 *   CATCH(IOException)
 *       ... Exception_frame.message ...
 *   ELSE
 *       ...
 *   FINALLY
 *       ...
 *   END_TRY;
 *
 * The body is left by the first clause; a handler runs with this block already off the
 * stack, so a throw inside a handler goes to the next outer block and skips FINALLY.
 * An exception no clause handled is passed on at END_TRY unchanged.
 *
 * C code sees the types, THROW and ASSERT; the TRY blocks are C++. An exception thrown
 * through C frames (built with -fexceptions) still reaches the nearest C++ TRY block.
 */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Exception_T {
    const char *name;
} Exception_T;

extern const Exception_T AssertException;
extern const Exception_T NumberFormatException;
extern const Exception_T MemoryException;
extern const Exception_T IOException;
extern const Exception_T SQLException;

#define EXCEPTION_MESSAGE_LENGTH 512

void Exception_init(void);
/* Number of TRY blocks active on the calling thread */
int Exception_depth(void);
void Exception_throw(const Exception_T *e, const char *func, const char *file, int line,
                     const char *cause, ...) __attribute__((format(printf, 5, 6)));
void Exception_vthrow(const Exception_T *e, const char *func, const char *file, int line,
                      const char *cause, va_list ap) __attribute__((format(printf, 5, 0)));

#define THROW(e, cause, ...)                                                                       \
    Exception_throw(&(e), __func__, __FILE__, __LINE__, cause, ##__VA_ARGS__)

/* Precondition check: a false condition throws AssertException with its source text */
#define ASSERT(e)                                                                                  \
    do {                                                                                           \
        if (!(e)) Exception_throw(&(AssertException), __func__, __FILE__, __LINE__, "%s", #e);     \
    } while (0)

#ifdef __cplusplus
}

/* What a handler sees of the caught exception */
struct Exception_Frame_T {
    int line = 0;
    const char *func = nullptr;
    const char *file = nullptr;
    const Exception_T *exception = nullptr;
    char message[EXCEPTION_MESSAGE_LENGTH];
    // Every TRY block holds a frame: only the text's first byte is cleared
    Exception_Frame_T() { message[0] = 0; }
};

/* The C++ object that carries an exception between a throw and its TRY block */
struct Exception_Thrown {
    Exception_Frame_T frame;
};

enum { Exception_entered = 0, Exception_thrown, Exception_handled, Exception_finalized };

/* One active TRY block. Construction pushes it on the thread's stack; the first clause
 * (or unwinding) pops it. */
class Exception_Block {
  public:
    Exception_Block();
    ~Exception_Block();
    Exception_Block(const Exception_Block &) = delete;
    Exception_Block &operator=(const Exception_Block &) = delete;
    void pop() noexcept;
    // An exception reached this block's clauses, from the body or from a handler
    void caught(const Exception_Thrown &e) noexcept;
    bool match(const Exception_T *type) noexcept;
    bool matchAny() noexcept;
    bool enterFinally() noexcept;
    void end();
    int state = Exception_entered;
    Exception_Frame_T frame;

  private:
    bool pushed = false;
    bool handlerFailed = false;
};

/* Raises an exception again with its message carried unchanged */
void Exception_rethrow(const Exception_Frame_T *frame);

#define RETHROW Exception_rethrow(&Exception_frame)

#define _EXCEPTION_CLOSE                                                                           \
    _exception_block.pop();                                                                        \
    }                                                                                              \
    catch (const Exception_Thrown &_exception_thrown) {                                            \
        _exception_block.caught(_exception_thrown);                                                \
    }                                                                                              \
    }

#define TRY                                                                                        \
    do {                                                                                           \
        Exception_Block _exception_block;                                                          \
        const Exception_Frame_T &Exception_frame = _exception_block.frame;                         \
        (void)Exception_frame;                                                                     \
        {                                                                                          \
            try {

#define CATCH(e)                                                                                   \
    _EXCEPTION_CLOSE if (_exception_block.match(&(e))) {                                           \
        try {

#define ELSE                                                                                       \
    _EXCEPTION_CLOSE if (_exception_block.matchAny()) {                                            \
        try {

#define FINALLY                                                                                    \
    _EXCEPTION_CLOSE if (_exception_block.enterFinally()) {                                        \
        try {

#define END_TRY                                                                                    \
    _EXCEPTION_CLOSE _exception_block.end();                                                       \
    }                                                                                              \
    while (0)

#endif /* __cplusplus */

#endif
