#pragma once
// A feature-code (PXQ) application on VORX's OAM pipe, for scripts and
// tests: it registers for a feature number n ("*9n"), answers the 5-s
// audits (or skips them, or asks to be exempt), drives the screen of a set
// in session and keys towards the core; and, for feature 99, the
// hot-desking application that links a visited set to a home DN.
//
// Messages to VORX are OAM type 99: u16 length, 99, the request code, the
// set index, the fields. VORX answers with 29-byte notifications.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "sim/oam_client.h"

namespace kvt::sim::pxq {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kHotDeskFeature = 99;
inline constexpr std::size_t kNotificationSize = 29;

namespace code {
inline constexpr std::uint8_t kTableFull = 1;
inline constexpr std::uint8_t kSession = 2;
inline constexpr std::uint8_t kSessionEnd = 3;
inline constexpr std::uint8_t kKey = 4;
inline constexpr std::uint8_t kDropped = 7;
inline constexpr std::uint8_t kHotDeskAnswer = 12;
inline constexpr std::uint8_t kAudit = 13;
inline constexpr std::uint8_t kSetInfo = 14;
inline constexpr std::uint8_t kAddress = 17;
inline constexpr std::uint8_t kDisplay = 20;
inline constexpr std::uint8_t kPasswordCleared = 21;
}  // namespace code

struct Notification {
  std::uint8_t set_index = 0;
  std::uint8_t code = 0;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::array<std::uint8_t, 17> data{};
  // The data as a text up to its terminator.
  std::string Text() const;
};
// False for anything but a whole 29-byte notification.
bool Decode(const Bytes& message, Notification* out);
// One line: "code 2 set 3 value1 2021 value2 0 text ...".
std::string Describe(const Notification& n);

// ---- Requests ---------------------------------------------------------------------

Bytes Request(std::uint8_t request_code, std::uint8_t set_index, const Bytes& fields = {});
Bytes RegisterRequest(std::uint8_t feature);
Bytes AuditAnswer(bool exempt);
// Display line 1-3 (request 5), transient text (16) and the session's end
// with an optional last text (3); texts of at most 24 characters.
Bytes LineRequest(std::uint8_t set_index, std::uint8_t line, bool highlight, const std::string& text);
Bytes TransientRequest(std::uint8_t set_index, std::uint8_t line, std::uint8_t tone, const std::string& text);
Bytes EndRequest(std::uint8_t set_index, std::uint8_t line = 0, std::uint8_t tone = 0, const std::string& text = {});
// Key characters towards the core (request 4): digits, "*", "#" and the
// letters VORX knows.
Bytes KeysRequest(std::uint8_t set_index, const std::string& keys);
// Four soft-key labels of at most 6 characters (request 15).
Bytes SoftKeysRequest(std::uint8_t set_index, const std::array<std::string, 4>& labels);
Bytes ArrowsRequest(std::uint8_t set_index, bool up, bool down, bool right, bool left);
// A session on the set with the DN (request 11).
Bytes SessionByDnRequest(std::uint32_t dn);
// Hot desking between two plain decimal DNs (request 12): start or end.
Bytes HotDeskRequest(std::uint8_t set_index, bool start, std::uint32_t dn_a, std::uint32_t dn_b);

// ---- The application --------------------------------------------------------------

enum class Audits {
  kAnswer,  // every audit answered
  kSkip,    // none answered: VORX drops the application after four
  kExempt,  // the first answered with the exemption, none audited after
};

class Application {
 public:
  explicit Application(Audits audits = Audits::kAnswer) : audits_(audits) {}
  err::Code Open(int wait_ms = 5000) { return client_.Open(wait_ms); }
  void Close() { client_.Close(); }
  err::Code Register(std::uint8_t feature) { return Send(RegisterRequest(feature)); }
  // From any thread.
  err::Code Send(const Bytes& message) {
    std::lock_guard lock(send_mutex_);
    return client_.Send(message);
  }
  // The next notification other than an audit (audits are answered as
  // configured on the way), within `timeout_ms`: 1460 when none came.
  err::Code Next(Notification* out, int timeout_ms = 5000);
  // The next notification of `wanted_code`, others kept for Next.
  err::Code WaitFor(std::uint8_t wanted_code, Notification* out, int timeout_ms = 5000);
  int audits_seen() const { return audits_seen_; }

 private:
  err::Code Read(Notification* out, int timeout_ms);
  oam::Client client_;
  std::mutex send_mutex_;
  Audits audits_;
  int audits_seen_ = 0;
  std::deque<Notification> kept_;
};

// The hot-desking application (feature 99): on a session it asks for the
// home DN on the set; digit keys build it, "#" (key 0x0B) links the set to
// it, the session's end key cancels. Each step is one call of Step.
class HotDeskApplication {
 public:
  explicit HotDeskApplication(Application& app) : app_(app) {}
  // Handles one notification; what it sent, for a script to show.
  std::vector<Bytes> Step(const Notification& n);
  std::optional<std::uint32_t> last_result() const { return last_result_; }
  std::vector<std::uint32_t> cleared_passwords() const { return cleared_; }

 private:
  struct Session {
    std::uint8_t set_index = 0;
    std::uint32_t dn = 0;  // the visited set's DN
    std::string home;      // digits keyed
  };
  Application& app_;
  std::vector<Session> sessions_;
  std::optional<std::uint32_t> last_result_;
  std::vector<std::uint32_t> cleared_;
  Session* Find(std::uint8_t set_index);
};

}  // namespace kvt::sim::pxq
