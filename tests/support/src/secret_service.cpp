/*
 * Starts a private D-Bus session bus and a gnome-keyring-daemon on it, under a temporary home, so
 * that tests keep off the user's own keyring. The order is fixed: the address printed by the bus
 * goes into the keyring's environment, and the constructor returns only when the Secret Service
 * name has an owner. The destructor ends the bus and removes the home.
 */
#include "td_test/secret_service.hpp"

#include "td_test/child_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace td_test {

bool SecretService::available() { return have_tool("dbus-daemon") && have_tool("gnome-keyring-daemon"); }

SecretService::SecretService() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/td-keyring-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = tmpl;
    std::filesystem::create_directories(home_ + "/.local/share");
    std::filesystem::create_directories(home_ + "/run");
    ::chmod((home_ + "/run").c_str(), 0700);

    ChildOptions d;
    d.argv = {"/usr/bin/dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"};
    d.env["HOME"] = home_;
    d.env["XDG_RUNTIME_DIR"] = home_ + "/run";
    auto r = run_child(d, std::chrono::seconds(20));
    // With --fork the started process exits while the bus runs on. Its output is read as the
    // address on the first line and the daemon's pid on the second.
    std::istringstream lines(r.out);
    std::string pid;
    std::getline(lines, bus_address_);
    std::getline(lines, pid);
    if (r.exit_code != 0 || bus_address_.empty() || pid.empty()) throw std::runtime_error("dbus-daemon failed: " + r.err);
    dbus_pid_ = std::stoi(pid);

    ChildOptions k;
    k.argv = {"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"};
    k.env["HOME"] = home_;
    k.env["XDG_RUNTIME_DIR"] = home_ + "/run";
    k.env["XDG_DATA_HOME"] = home_ + "/.local/share";
    k.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    k.env["DISPLAY"] = std::nullopt;
    k.in = StdStream::Pipe;
    // --unlock reads the keyring password from standard input.
    k.stdin_data = "td-test-password";
    auto kr = run_child(k, std::chrono::seconds(20));
    if (kr.exit_code != 0) throw std::runtime_error("gnome-keyring-daemon failed: " + kr.err);
    wait_for_secrets_name();
}

// gnome-keyring-daemon may return before its daemon owns the Secret Service name on the bus; a
// lookup in between fails (the private bus activates nothing), so a loaded machine saw such
// failures. Ready is when the name has an owner.
void SecretService::wait_for_secrets_name() const {
    ChildOptions q;
    q.argv = {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"};
    q.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The limit is checked between queries only, so a slow last query can run up to 20 s past it.
    // A query that fails counts as "not yet".
    while (std::chrono::steady_clock::now() < end) {
        auto r = run_child(q, std::chrono::seconds(20));
        if (r.exit_code == 0 && r.out.find("boolean true") != std::string::npos) return;
        ::usleep(20000);
    }
    throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name on its bus");
}

SecretService::~SecretService() {
    if (dbus_pid_ > 0) ::kill(dbus_pid_, SIGTERM);
    // gnome-keyring-daemon leaves when its bus goes away.
    ::usleep(50000);
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(home_, ec);
}

// Changes this process's own environment, which children started later inherit. The destructor
// does not put the old values back.
void SecretService::export_env() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
}

}  // namespace td_test
