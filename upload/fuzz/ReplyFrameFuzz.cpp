// Arbitrary bytes as what a live server sends back: frames are read one after another from a
// socket through the blocking connection, as the upload node reads its replies, and each body is
// read as the message its type names (a reply the node does not know is read as a stream id, as
// the node does). The client's own messages are read too, as the stand-in server reads them.
#include "engine/net/CSocketConnection.h"
#include "upload/CCommunicationBase.h"
#include "upload/CCommunicationError.h"
#include "upload/CCommunicationLiveClose.h"
#include "upload/CCommunicationLiveFile.h"
#include "upload/CCommunicationLiveGetStreamID.h"
#include "upload/CCommunicationLiveStreamID.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

// Reads the body as the message of its type; what is read is used, so nothing is optimised away.
void ReadBody(CCommunicationBase& base) {
    switch (base.GetType()) {
    case COMM_ERROR: {
        CCommunicationError error;
        if (error.Receive(&base) == 0 && error.text.size() > 1024) __builtin_trap();
        break;
    }
    case COMM_LIVE_GET_STREAM_ID: {
        CCommunicationLiveGetStreamID request;
        if (request.Receive(&base) == 0 && request.name.size() > 1024) __builtin_trap();
        break;
    }
    case COMM_LIVE_FILE: {
        CCommunicationLiveFile file;
        file.Receive(&base);
        break;
    }
    case COMM_LIVE_CLOSE: {
        CCommunicationLiveClose close;
        close.Receive(&base);
        break;
    }
    default: {
        CCommunicationLiveStreamID id;
        id.Receive(&base);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What a socket pair holds without a reader, so that the write never blocks.
    if (size > 60000) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int one = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fds[1], data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fds[1]);  // the server has said all it says

    CSocketConnection conn;
    if (conn.Attach(fds[0]) != 0) {
        close(fds[0]);
        return 0;
    }
    conn.SetBlockingMode(true);
    // Frames until the bytes run out or one cannot be read; a bounded count keeps each run short.
    for (int frame = 0; frame < 64; ++frame) {
        CCommunicationBase base;
        if (CCommunicationBase::Receive(&conn, &base) != 0) break;
        ReadBody(base);
    }
    return 0;
}
