// What the bridge serves with, owned in one place: the GPIO backend, the
// pin records of the map, the Modbus mapping and the context that frames
// the answers, the listening socket and the clients. Each goes with the
// Bridge, on every way out of main.
#ifndef PINBRIDGE_BRIDGE_H
#define PINBRIDGE_BRIDGE_H

#include <memory>
#include <vector>

#include <modbus.h>

#include "client_table.h"
#include "counters.h"
#include "failsafe.h"
#include "file_handles.h"
#include "gpio_backend.h"
#include "pinmap.h"
#include "tls.h"

struct ModbusContextFree {
    void operator()(modbus_t* context) const { modbus_free(context); }
};

struct ModbusMappingFree {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

struct Bridge {
    // Torn down bottom up: the clients closed first, then the listener, the context and mapping, the GPIO last.
    Gpio gpio;
    std::vector<_gpio> gpios;
    Failsafe failsafe;  // off unless --failsafe
    Counters counters;  // none unless --count; their descriptors are the GPIO's, so they go before it
    std::unique_ptr<modbus_mapping_t, ModbusMappingFree> mapping;
    // It never listens nor connects: modbus_reply needs a TCP context to
    // frame an answer, and is pointed at each client's socket in turn.
    std::unique_ptr<modbus_t, ModbusContextFree> replyContext;
    FileDescriptor listener;  // invalid while not listening, and with --tls-only
    std::unique_ptr<TlsServer> tls;  // null without --tls-cert
    FileDescriptor tlsListener;      // invalid while not listening for TLS clients
    ClientTable clients;
};

#endif
