#pragma once
// The persisted state: the device's key pair and the joined networks, kept in
// "state.json" in the state directory, plus the small identity functions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/settings.h"
#include "util/error.h"
#include "util/fields.h"
#include "util/secret.h"

namespace tavrin {

struct Peer {
  std::string Name;
  std::string PublicKey;
  std::string IP;
  std::string Endpoint;
  bool Online = false;
  std::string DeviceID;
  bool Exit = false;
  bool AllowDefault = false;  // working copy only: route the whole internet through this peer; never persisted
  bool Proxy = false;
  std::string OS;

  bool operator==(const Peer&) const = default;
};

struct Config {
  std::string IP;
  int64_t Prefix = 0;
  std::string CIDR;
  std::vector<Peer> Peers;
  bool ExitServe = false;
  std::string DefaultExit;
  bool ProxyServe = false;

  bool operator==(const Config&) const = default;
};

struct Network {
  std::string ID;
  std::string Name;
  std::string Controller;
  std::string Device;
  Secret PrivateKey;
  std::string PublicKey;
  Secret Token;  // the controller's bearer credential for this device
  int64_t ListenPort = 0;
  bool ExitOffer = false;
  std::string ExitVia;
  std::string Mode;  // as stored; modeOf (store/words.h) tells what it selects
  std::string ProxyVia;
  int64_t ProxyPort = 0;
  bool ProxyOffer = false;
  // While an exit is chosen, nothing leaves towards the internet outside the tunnel.
  bool Lockdown = false;
  std::unique_ptr<Config> Cache;  // absent until the first accepted sync
};

struct Identity {
  Secret PrivateKey;
  std::string PublicKey;
};

// The fields of the state file's records, in the file's order. AllowDefault
// is left out: it lives only in the working copy.
template <>
struct RecordFields<Peer> {
  static constexpr std::tuple list{
      field("name", &Peer::Name),         field("public_key", &Peer::PublicKey),
      field("ip", &Peer::IP),             field("endpoint", &Peer::Endpoint),
      field("online", &Peer::Online),     field("device_id", &Peer::DeviceID),
      field("exit", &Peer::Exit),         field("proxy", &Peer::Proxy),
      field("os", &Peer::OS),
  };
};

template <>
struct RecordFields<Config> {
  static constexpr std::tuple list{
      field("ip", &Config::IP),
      field("prefix", &Config::Prefix),
      field("cidr", &Config::CIDR),
      listField("peers", &Config::Peers, "peer", IfEmpty::Null),
      field("exit_serve", &Config::ExitServe),
      field("default_exit", &Config::DefaultExit),
      field("proxy_serve", &Config::ProxyServe),
  };
};

template <>
struct RecordFields<Network> {
  static constexpr std::tuple list{
      field("id", &Network::ID),
      field("name", &Network::Name),
      field("controller", &Network::Controller),
      field("device", &Network::Device),
      field("private_key", &Network::PrivateKey),
      field("public_key", &Network::PublicKey),
      field("token", &Network::Token),
      field("listen_port", &Network::ListenPort),
      field("exit_offer", &Network::ExitOffer),
      field("exit_via", &Network::ExitVia),
      field("mode", &Network::Mode),
      field("proxy_via", &Network::ProxyVia),
      field("proxy_port", &Network::ProxyPort),
      field("proxy_offer", &Network::ProxyOffer),
      field("lockdown", &Network::Lockdown, IfEmpty::Omit),  // absent (off) in files of older versions
      field("cache", &Network::Cache, IfEmpty::Omit),  // absent until the first accepted sync
  };
};

template <>
struct RecordFields<Identity> {
  static constexpr std::tuple list{
      field("private_key", &Identity::PrivateKey),
      field("public_key", &Identity::PublicKey),
  };
};

class Store {
 public:
  // No lock of its own: the daemon's store is guarded by the daemon's lock (Daemon::mu).
  Identity identity;
  std::vector<std::unique_ptr<Network>> networks;
  // False while the store has never held a network list: it is then written as null.
  bool networksListed = false;

  std::string path() const;
  Error load();
  Error save() const;
  Network* find(const std::string& id) const;
  void remove(const std::string& id);
  void append(std::unique_ptr<Network> n);
  Error ensureIdentity();
  int64_t freePort() const;

  // The file's text for the current content (two-space indent, no final line feed).
  std::string encode() const;
  // Replaces the content with the decoded text; on error the store is unchanged.
  Error decode(const std::string& text);
};

// A fresh X25519 key pair as (private, public) in standard Base64; the
// private key is stored as drawn, unclamped.
Result<std::pair<std::string, std::string>> genKeypair();

// First 10 hex digits of SHA-256 over the Base64 text of a public key.
std::string deviceID(const std::string& publicKey);


}  // namespace tavrin
