/*
 * Compares an output stream against plain write and writev calls sending the same bytes: one 1 MiB
 * body, or 1000 bodies of 1 KiB. Loopback opens a loopback TCP connection whose near end,
 * nonblocking and with TCP_NODELAY, is written by the benchmark thread, while a reader thread
 * drains the far end into an atomic byte count. Each iteration adds its bytes to a running total
 * and calls waitFor with it, so the measured time lasts until the reader has received everything.
 * Both the count and the totals are cumulative over the whole run.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "io/OutputStream.h"
#include "system/Arena.h"

/*
 * Response bodies through an output stream over loopback TCP, against plain write calls
 * of the same bytes on the same kind of connection. A reader thread drains the far end;
 * an iteration ends when the reader has received every byte of it.
 */

namespace {

struct Loopback {
    int near = -1;
    int far = -1;
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    Loopback() {
        // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname
        // reads it back for connect.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener, (struct sockaddr *)&addr, len);
        listen(listener, 1);
        getsockname(listener, (struct sockaddr *)&addr, &len);
        near = socket(AF_INET, SOCK_STREAM, 0);
        connect(near, (struct sockaddr *)&addr, len);
        // The loopback connect completes into the listen backlog, so accepting afterwards on the
        // same thread works; the listener is then closed as one connection is enough.
        far = accept(listener, nullptr, nullptr);
        close(listener);
        int one = 1;
        // TCP_NODELAY keeps small writes from being held back by Nagle's algorithm; only the near
        // end becomes nonblocking, the reader's end stays blocking.
        setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
        reader = std::thread([this] {
            static char buf[1 << 16];
            for (;;) {
                ssize_t n = read(far, buf, sizeof buf);
                // The reader ends on end of file or on an error.
                if (n <= 0) break;
                received += n;
            }
        });
    }
    // Shutting down the near end makes the reader's read return 0, so its thread ends and the join
    // returns; the far end is closed only after that.
    ~Loopback() {
        shutdown(near, SHUT_RDWR);
        close(near);
        reader.join();
        close(far);
    }
    // Spins with yield until the cumulative received count reaches total.
    void waitFor(long total) const {
        while (received.load() < total) std::this_thread::yield();
    }
};

/* Writes all of the bytes with plain write calls, waiting for writability on EAGAIN */
void plainWrite(int fd, const char *p, size_t n) {
    // Partial writes advance the pointer; EAGAIN waits up to 1000 ms for writability and tries
    // again; any other error returns with the rest of the bytes unsent.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
        } else if (errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, 1000);
        } else {
            return;
        }
    }
}

const std::string body1M(1 << 20, 'x');
const std::string body1K(1024, 'y');

void BM_Stream_Body1MiB_OutputStream(benchmark::State &state) {
    Loopback L;
    Arena_T arena = Arena_new();
    // The stream writes to the nonblocking near end, with an 8192-byte buffer, the same
    // granularity BM_Stream_Body1MiB_PlainWrite8KiB copies.
    OutputStream_T S = OutputStream_alloc(arena, L.near);
    OutputStream_setBufferSize(S, 8192);
    long total = 0;
    for (auto _ : state) {
        OutputStream_write(S, body1M.data(), (long)body1M.size());
        while (OutputStream_buffered(S) > 0) OutputStream_flush(S);
        total += (long)body1M.size();
        L.waitFor(total);
    }
    state.SetBytesProcessed(total);
    Arena_dispose(&arena);
}
BENCHMARK(BM_Stream_Body1MiB_OutputStream)->UseRealTime();

void BM_Stream_Body1MiB_PlainWrite(benchmark::State &state) {
    Loopback L;
    long total = 0;
    for (auto _ : state) {
        plainWrite(L.near, body1M.data(), body1M.size());
        total += (long)body1M.size();
        L.waitFor(total);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_Stream_Body1MiB_PlainWrite)->UseRealTime();

/* The 1 MiB body in 8 KiB writes: the granularity of a stream with an 8192-byte buffer */
void BM_Stream_Body1MiB_PlainWrite8KiB(benchmark::State &state) {
    Loopback L;
    long total = 0;
    for (auto _ : state) {
        // 1048576 / 8192 makes exactly 128 writes per body.
        for (size_t at = 0; at < body1M.size(); at += 8192)
            plainWrite(L.near, body1M.data() + at, 8192);
        total += (long)body1M.size();
        L.waitFor(total);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_Stream_Body1MiB_PlainWrite8KiB)->UseRealTime();

void BM_Stream_Bodies1000x1KiB_OutputStream(benchmark::State &state) {
    Loopback L;
    Arena_T arena = Arena_new();
    OutputStream_T S = OutputStream_alloc(arena, L.near);
    OutputStream_setBufferSize(S, 8192);
    long total = 0;
    for (auto _ : state) {
        // Each 1 KiB body is written and flushed on its own, 1000 times.
        for (int i = 0; i < 1000; i++) {
            OutputStream_write(S, body1K.data(), (long)body1K.size());
            while (OutputStream_buffered(S) > 0) OutputStream_flush(S);
        }
        // 1000 × 1024 = 1024000 bytes per iteration.
        total += 1000L * (long)body1K.size();
        L.waitFor(total);
    }
    state.SetBytesProcessed(total);
    Arena_dispose(&arena);
}
BENCHMARK(BM_Stream_Bodies1000x1KiB_OutputStream)->UseRealTime();

void BM_Stream_Bodies1000x1KiB_PlainWrite(benchmark::State &state) {
    Loopback L;
    long total = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++) plainWrite(L.near, body1K.data(), body1K.size());
        total += 1000L * (long)body1K.size();
        L.waitFor(total);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_Stream_Bodies1000x1KiB_PlainWrite)->UseRealTime();

/* The 1 MiB body as the same 1450-byte ranges a chain holds, 64 per writev */
void BM_Stream_Body1MiB_PlainWritev(benchmark::State &state) {
    Loopback L;
    long total = 0;
    for (auto _ : state) {
        size_t at = 0;
        while (at < body1M.size()) {
            struct iovec iov[64];
            int count = 0;
            // Up to 64 ranges of 1450 bytes from the current offset: 1048576 bytes make 724
            // ranges, the last of 226 bytes, so a run of full writes takes 12 writev calls.
            for (size_t p = at; p < body1M.size() && count < 64; p += 1450, count++) {
                iov[count].iov_base = (void *)(body1M.data() + p);
                iov[count].iov_len = std::min<size_t>(1450, body1M.size() - p);
            }
            ssize_t w = writev(L.near, iov, count);
            if (w > 0) {
                // A partial write moves the offset by the bytes written, so the next batch may
                // start in the middle of a range.
                at += (size_t)w;
            } else if (errno == EAGAIN) {
                struct pollfd pfd = {L.near, POLLOUT, 0};
                poll(&pfd, 1, 1000);
            } else {
                break;
            }
        }
        total += (long)body1M.size();
        L.waitFor(total);
    }
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_Stream_Body1MiB_PlainWritev)->UseRealTime();

} // namespace
