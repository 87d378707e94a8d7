// Test helper: a private session bus with a mock notification server on it
// that records every call and emits the signals a test asks for.
#pragma once

#include <sys/types.h>

#include <string>

namespace cloistra::notify::testing {

// dbus-daemon, gdbus and the mock's Python module are installed.
bool HaveTools();

class Server {
 public:
  // Starts the bus and the server announcing `caps` (blank-separated) and
  // points DBUS_SESSION_BUS_ADDRESS of this process at the bus.
  explicit Server(const std::string& caps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ready() const { return ready_; }
  const std::string& Address() const { return address_; }
  // Every method call the server received, as gdbus prints them.
  std::string Calls();
  // Emits ActionInvoked for notification `id` as a user's click would.
  void Invoke(unsigned id, const std::string& action);

 private:
  pid_t bus_ = -1, mock_ = -1;
  bool ready_ = false;
  std::string address_;
};

}  // namespace cloistra::notify::testing
