// The raw TCP link to an ESC/POS printer and the request-reply exchanges made
// over it: real-time status (DLE EOT n) and printer information (GS I n).
//
// A printer may ignore requests, answer late or leave unread bytes behind, so
// every read has a short deadline, a missing answer means "no information"
// and stray input is drained before each request. Only connecting and
// writing produce errors, always an IOError. A link is used by one thread at
// a time; exclusive use of a printer is the caller's per-address lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/net/conn.h"
#include "src/printer/records.h"

namespace printer {

using Millis = std::chrono::milliseconds;

// The error of a link or a print: a code, the Spanish text a person sees,
// and the underlying error. Its text is Message alone.
class IOError : public core::ErrorNode {
 public:
  IOError(ErrorCode code, std::string message, core::Error err = {})
      : Code(std::move(code)), Message(std::move(message)), Err(std::move(err)) {}
  std::string Text() const override { return Message; }
  core::Error Unwrap() const override { return Err; }

  ErrorCode Code;
  std::string Message;
  core::Error Err;
};

inline core::Error MakeIOError(std::string_view code, std::string message, core::Error err = {}) {
  return core::Make<IOError>(std::string(code), std::move(message), std::move(err));
}

// Link messages.
inline constexpr std::string_view MsgBadAddress = "Dirección IP inválida";
inline constexpr std::string_view MsgNoAnswer = "La impresora no respondió";
inline constexpr std::string_view MsgNotOnNetwork = "La impresora no está en esta red";
inline constexpr std::string_view MsgCannotConnect = "No se pudo conectar con la impresora";
inline constexpr std::string_view MsgStoppedTaking =
    "La impresora dejó de recibir el ticket. Revisá el papel y que esté prendida.";
inline constexpr std::string_view MsgConnectionLost = "Se cortó la conexión con la impresora";

// Opens TCP connections ("host:port", connect timeout).
using Dialer = net::Dialer;
Dialer DefaultDialer();

// An open connection to a printer.
class Link {
 public:
  virtual ~Link() = default;
  virtual core::Error Close() = 0;
  // Discards whatever the printer sent that nobody read.
  virtual void DrainInput() = 0;
  // One read of at most max bytes; empty when nothing came in time.
  virtual std::string Read(size_t max, Millis timeout) = 0;
  // Lets the printer take in the last bytes, then signals the end of data.
  // Fails with an IOError ("unreachable") when the connection died by then:
  // the printer reset it, or closed it before taking every byte.
  virtual core::Error Settle() = 0;
  // Settle without the pause, for a printer that has just confirmed the
  // ticket.
  virtual core::Error EndData() = 0;
  // Sends all bytes or fails with an IOError.
  virtual core::Error Write(std::string_view bytes) = 0;
  // Bytes written that the printer has not acknowledged yet; 0 when unknown.
  virtual size_t Unsent() const = 0;
  // Closes so that bytes still queued are dropped rather than delivered
  // later: after a failed print, the rest of a ticket must not reach a
  // printer that wakes up.
  virtual core::Error Abort() = 0;
  // Bytes the connection has taken from Write so far, requests included.
  virtual size_t Sent() const = 0;
  // The last Read ended on a closed or broken connection, not a time-out.
  virtual bool Broken() const = 0;
  // From now on the end of the run no longer cuts the connection: once a
  // ticket is sent, waiting a bounded while for the printer beats leaving
  // it in doubt.
  virtual void Detach() = 0;
};

// How a LAN link behaves; the defaults are what every printer gets.
struct LinkOptions {
  // Longest time one written piece may take before the printer counts as
  // having stopped taking the ticket.
  Millis noProgress{30'000};
  // Pause before the end of data is signalled, so the printer takes in the
  // last bytes.
  Millis settlePause{300};
  // Deadline of each read that drains stray input before a request.
  Millis drainWait{1};
  // Observes the size of each piece as it is handed to the socket.
  std::function<void(size_t)> onPiece;
};

inline constexpr size_t kWritePiece = 4096;

// The TCP link. The end of ctx shuts the connection down, so a write blocked
// on a printer that stopped reading ends with the run, not 30 s later.
class lanLink : public Link {
 public:
  lanLink(net::Conn c, LinkOptions opts, const core::Context& ctx = core::Context());
  ~lanLink() override;

  // Unread input is drained first: closing a socket with unread input resets
  // it, which would drop the end of a ticket still on its way.
  core::Error Close() override;
  void DrainInput() override;
  std::string Read(size_t max, Millis timeout) override;
  core::Error Settle() override;
  core::Error EndData() override;
  core::Error Write(std::string_view bytes) override;
  size_t Unsent() const override;
  core::Error Abort() override;
  size_t Sent() const override { return sent_; }
  bool Broken() const override { return broken_; }
  void Detach() override;

  net::Conn conn;

 private:
  LinkOptions opts_;
  core::Context ctx_;
  core::Hook stopHook_;  // released before conn closes
  bool detached_ = false;
  size_t sent_ = 0;
  bool broken_ = false;
};

// Opens a link to "a.b.c.d[:port]" (default 9100). A text that is no IPv4
// address fails with "Dirección IP inválida" without dialling. The link
// obeys ctx for its whole life (see lanLink).
core::Result<std::unique_ptr<Link>> OpenLan(const core::Context& ctx, const Dialer& dial,
                                            std::string_view address, Millis connectTimeout,
                                            LinkOptions opts = {});

// Classifies a dial failure: "timeout" or "unreachable" with its message,
// the failure as the underlying error.
core::Error connectError(const core::Error& err);
// Host or network unreachable.
bool isNoRoute(const core::Error& err);

// Valid status bytes have bits 1 and 4 set and bits 0 and 7 clear.
inline bool ValidStatusByte(uint8_t b) { return (b & 0x93) == 0x12; }

// DLE EOT n: the reply byte as it came (absent when none came in time); an
// error only when the request could not be written.
core::Result<std::optional<uint8_t>> StatusByte(Link& link, int n, Millis timeout);

inline constexpr Millis kStatusReplyTimeout{800};
inline constexpr Millis kInfoReplyTimeout{700};

// Printer status, offline cause and paper sensor, 800 ms each. A printer
// that does not answer the first request is asked nothing more.
core::Result<Status> QueryStatus(Link& link, core::WallTime checkedAt);

// The status the three bytes describe; invalid bytes count as absent.
Status InterpretStatus(std::optional<uint8_t> printerStatus, std::optional<uint8_t> offlineCause,
                       std::optional<uint8_t> paperSensor, core::WallTime checkedAt);

inline constexpr int kInfoManufacturer = 0x42;
inline constexpr int kInfoModel = 0x43;
inline constexpr int kInfoSerial = 0x44;
inline constexpr size_t kInfoReplyLimit = 256;

// GS I n: the printer's text, empty when it gave nothing usable.
std::string QueryInfo(Link& link, int n, Millis timeout);
// The text of a "_" text NUL reply; tolerant of junk around it.
std::string ParseInfoReply(std::string_view bytes);
// A "_" and, after the first one, a NUL.
bool IsInfoReplyComplete(std::string_view bytes);

struct LinkIdentity {
  std::string Manufacturer;
  std::string Model;
  std::string Serial;

  bool operator==(const LinkIdentity&) const = default;
};

// Manufacturer and model; the serial only when one of them was given.
LinkIdentity QueryIdentity(Link& link);

}  // namespace printer
