// Arbitrary bytes as what a Modbus TCP client sends the bridge: cut into
// frames and answered by the bridge's own request path, on the bridge's
// 1000-entry mapping. Each whole frame is handed over in a heap block of
// exactly its length, so that a read past the frame, in the bridge or in
// libmodbus under it, is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pinmap.h"
#include "request.h"

namespace {

// Never connected: answerRequest sends through it on the bridge's side.
modbus_t* replyContext = nullptr;
modbus_mapping_t* mapping = nullptr;
int ends[2] = {-1, -1};  // the bridge's side, the client's side

void drainAnswers()
{
    uint8_t sink[4096];
    while (recv(ends[1], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    replyContext = modbus_new_tcp("127.0.0.1", 1502);
    mapping = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
    if (replyContext == nullptr || mapping == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        abort();
    modbus_set_socket(replyContext, ends[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The stream as the bridge gathers it, a frame at a time.
    size_t offset = 0;
    while (offset < size) {
        const int available = static_cast<int>(std::min<size_t>(size - offset, MODBUS_TCP_MAX_ADU_LENGTH));
        const int length = frameLength(data + offset, available);
        if (length <= 0)
            break;  // cut off, or a header that ends the connection
        std::unique_ptr<uint8_t[]> frame(new uint8_t[static_cast<size_t>(length)]);
        std::memcpy(frame.get(), data + offset, static_cast<size_t>(length));
        answerRequest(replyContext, mapping, frame.get(), length);
        drainAnswers();
        offset += static_cast<size_t>(length);
    }
    return 0;
}
