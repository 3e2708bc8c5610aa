// The request path of the bridge: Modbus TCP frames gathered from whatever
// a client's socket holds, without ever waiting for the rest of a frame, and
// answered only when they carry every field their function reads.
#ifndef PINBRIDGE_REQUEST_H
#define PINBRIDGE_REQUEST_H

#include <cstdint>

#include <chrono>

#include <modbus.h>

#include "refresh.h"
#include "tls.h"

// MBAP header: transaction id, protocol id, length (2 bytes each), unit id.
constexpr int kMbapLength = 7;

// A client whose frame is cut off is dropped once this long has passed
// without a byte from it: libmodbus's own default byte time-out.
constexpr std::chrono::milliseconds kFrameByteTimeout{500};

// What the stream of one client holds so far. A frame cut off is timed
// from the last byte; the idle time-out from the last whole request, or
// from the connection before the first, so that bytes trickling in
// without ever making a request do not keep a client.
struct ClientFrames {
    uint8_t bytes[MODBUS_TCP_MAX_ADU_LENGTH];
    int count = 0;
    std::chrono::steady_clock::time_point lastByteAt{};
    std::chrono::steady_clock::time_point lastRequestAt{};
};

// The length of the frame at the head of count gathered bytes: 0 while the
// header is not complete or the frame not whole yet, -1 when the header's
// length field is outside what any Modbus TCP frame can hold.
int frameLength(const uint8_t* bytes, int count);

// The exception the bridge answers a whole frame with itself, or 0 when
// libmodbus's reply may take it: a request without every field its
// function reads, counts included ("illegal data value"), a quantity out of
// range (the same), or a function the bridge does not serve ("illegal
// function").
int requestException(const uint8_t* frame, int length);

// The exception libmodbus's reply answers a frame that requestException
// has passed with, by the checks it makes against mapping for the
// functions the bridge serves: an address range beyond the table it
// reads or writes ("illegal data address"), a single coil set to a value
// other than on (0xff00) or off ("illegal data value"); 0 when it answers
// normally.
int mappingException(const uint8_t* frame, int length, const modbus_mapping_t* mapping);

// Who learns of each request answered normally: neither with an exception
// (the bridge's own or the reply's) nor a write of coils whose pins failed,
// and with its answer sent. frame and length are the request's, MBAP header
// first. answered null: nobody.
struct AnswerHook {
    void (*answered)(void* context, const uint8_t* frame, int length) = nullptr;
    void* context = nullptr;
};

// answerRequest's result for a write of coils whose pins could not all be
// driven: the client has been answered "server device failure", the coils
// are as they were, and the bridge must end.
constexpr int kAnswerPinFailed = -2;

// Answers one whole frame on ctx's socket: with the reply from the mapping,
// or with the exception above. A write of coils (functions 05 and 0F)
// first drives the output pins of pins whose coils it changes, so that it
// is answered only once they are driven; without pins the coils are only
// kept. A normal answer, once sent, is told to hook (null: none). Returns
// what libmodbus's call returned: -1 when the answer could not be sent; or
// kAnswerPinFailed.
int answerRequest(modbus_t* ctx, modbus_mapping_t* mapping, const uint8_t* frame, int length,
                  const Pins* pins = nullptr, const AnswerHook* hook = nullptr);

// PinFailed: a pin could not be driven; the client has had its exception,
// and the caller ends serving.
enum class ClientState { Open, Closed, PinFailed };

// Reads what the client's socket holds and answers every frame completed
// by it, in order, driving pins as answerRequest does. Closed: the client
// went away, sent a frame no Modbus TCP frame can be, or could not take its
// answer; the caller closes the socket. Each normal answer is told to hook.
ClientState serveReadable(int socket, ClientFrames& client, modbus_t* ctx, modbus_mapping_t* mapping,
                          const Pins* pins = nullptr, const AnswerHook* hook = nullptr);

// As serveReadable, through io: for a relayed io the reply context writes
// into relayEnd's socket, whose other end, relayRead, is read back into io.
// A request whose function rights do not hold is answered "illegal
// function" by the bridge itself: it reaches neither the reply nor hook.
ClientState serveClient(const ClientIo& io, ClientFrames& client, modbus_t* ctx, modbus_mapping_t* mapping,
                        const Pins* pins, const AnswerHook* hook, const FunctionRights* rights = nullptr,
                        int relayEnd = -1, int relayRead = -1);

#endif
