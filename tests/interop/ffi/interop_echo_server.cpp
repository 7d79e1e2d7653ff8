// A zenoh peer on 127.0.0.1 for the Python interop test: it decodes float64
// arrays that Python publishes with msgpack-numpy, answers queries about them
// and echoes arrays back in the same form, and replies errors as raw UTF-8.
//
//   interop_echo_server --port N [--address 127.0.0.1] [--lifetime-s 60]
//
// Prints "ready" once declared; exits after a "stop" query or its lifetime.
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

#include "velmora_ffi/zenoh.hpp"

namespace {

namespace zn = velmora_ffi::zenoh;

// Doubles are copied to and from the payload without swapping bytes, which is right only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little,
              "array data is little-endian on the wire");

constexpr std::string_view kPrefix = "velmora/interop";
constexpr std::string_view kFailureText = "joint limit exceeded: 1.5 rad > 1.2 rad (Δ=0.3)";

// The data is flat, with the product of the shape as its length. An empty shape stands for a
// single value.
struct Array {
  std::vector<std::uint64_t> shape;
  std::vector<double> data;
};

// Map keys are binary when msgpack-numpy writes them; accept text too.
std::optional<std::string_view> raw_text(const msgpack::object& o) {
  // The view points into memory that the unpacked object refers to, so it must not outlive that
  // object.
  if (o.type == msgpack::type::STR) return std::string_view{o.via.str.ptr, o.via.str.size};
  if (o.type == msgpack::type::BIN) return std::string_view{o.via.bin.ptr, o.via.bin.size};
  return std::nullopt;
}

// Collects the known fields in whatever order they come, then checks them together. Malformed
// msgpack makes unpack throw, and a payload with missing or wrong fields gives invalid_argument,
// so callers catch std::exception.
Array decode_f8_array(std::span<const std::uint8_t> payload) {
  const msgpack::object_handle handle =
      msgpack::unpack(reinterpret_cast<const char*>(payload.data()), payload.size());
  const msgpack::object& root = handle.get();
  if (root.type != msgpack::type::MAP) throw std::invalid_argument("not a map");
  std::optional<bool> nd;
  std::optional<std::string_view> type, data;
  std::optional<std::vector<std::uint64_t>> shape;
  for (const auto& kv : std::span{root.via.map.ptr, root.via.map.size}) {
    const auto key = raw_text(kv.key);
    // Keys that are neither text nor binary are skipped, as are unknown names such as "kind".
    if (!key) continue;
    if (*key == "nd" && kv.val.type == msgpack::type::BOOLEAN) {
      nd = kv.val.via.boolean;
    } else if (*key == "type") {
      type = raw_text(kv.val);
    } else if (*key == "data") {
      data = raw_text(kv.val);
    } else if (*key == "shape" && kv.val.type == msgpack::type::ARRAY) {
      shape.emplace();
      for (const auto& dim : std::span{kv.val.via.array.ptr, kv.val.via.array.size}) {
        if (dim.type != msgpack::type::POSITIVE_INTEGER) throw std::invalid_argument("bad shape");
        shape->push_back(dim.via.u64);
      }
    }
  }
  if (!nd.value_or(false) || !shape || !data) throw std::invalid_argument("not an array map");
  // An absent type also fails here, because an empty optional never equals the string.
  if (type != "<f8") throw std::invalid_argument("type is not <f8");
  // Starting from 1, a shape of [2, 3] gives 6 elements and needs 48 bytes, while a zero dimension
  // gives none.
  const auto count = std::accumulate(shape->begin(), shape->end(), std::uint64_t{1},
                                     std::multiplies<std::uint64_t>{});
  if (count * sizeof(double) != data->size()) throw std::invalid_argument("data size mismatch");
  Array array{*shape, std::vector<double>(count)};
  // The copy is made while handle is still alive, since the view depends on it. With no elements
  // the pointers may be null, so the copy is left out.
  if (count > 0) std::memcpy(array.data.data(), data->data(), data->size());
  return array;
}

// Binary data is written as a length header followed by the bytes, and both must give the same
// size.
void pack_bin(msgpack::packer<msgpack::sbuffer>& packer, std::string_view bytes) {
  packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  packer.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Exactly what msgpack-numpy writes for a C-contiguous float64 array.
msgpack::sbuffer encode_f8_array(const Array& array) {
  msgpack::sbuffer buffer;
  msgpack::packer packer(buffer);
  // The count must match the key and value pairs written below, or the reader would lose its
  // place.
  packer.pack_map(5);
  pack_bin(packer, "nd");
  packer.pack_true();
  pack_bin(packer, "type");
  packer.pack(std::string_view{"<f8"});
  pack_bin(packer, "kind");
  pack_bin(packer, "");
  pack_bin(packer, "shape");
  packer.pack_array(static_cast<std::uint32_t>(array.shape.size()));
  for (const auto dim : array.shape) packer.pack(dim);
  pack_bin(packer, "data");
  pack_bin(packer,
           {reinterpret_cast<const char*>(array.data.data()), array.data.size() * sizeof(double)});
  return buffer;
}

// Does not copy, so the buffer must stay alive until the reply has been sent.
std::span<const std::uint8_t> bytes_of(const msgpack::sbuffer& buffer) {
  return {reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()};
}

struct Options {
  int port = 0;
  std::string address = "127.0.0.1";
  int lifetime_s = 60;
};

Options parse(int argc, char** argv) {
  Options options;
  // Arguments are taken in pairs of flag and value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port")
      options.port = std::stoi(argv[i + 1]);
    else if (flag == "--address")
      options.address = argv[i + 1];
    else if (flag == "--lifetime-s")
      options.lifetime_s = std::stoi(argv[i + 1]);
    else
      throw std::invalid_argument("unknown option " + std::string(flag));
  }
  // The default port of 0 makes a missing option fail here too.
  if (options.port <= 0 || options.port > 65535) throw std::invalid_argument("--port is required");
  return options;
}

class EchoServer {
 public:
  // Both callbacks capture this, so the object must stay at the same address. They may run as soon
  // as they are declared, on other threads, and by then the members already have their initial
  // values.
  explicit EchoServer(zn::Session& session) {
    const std::string prefix(kPrefix);
    subscriber_ = session.declare_subscriber(
        prefix + "/array", [this](const zn::SampleView& sample) { on_array(sample); });
    queryable_ =
        session.declare_queryable(prefix + "/**", [this](zn::Query query) { on_query(query); });
  }

  // True when stopped by a query, false when the lifetime ran out.
  bool wait(std::chrono::seconds lifetime) {
    std::unique_lock lock(mutex_);
    // The predicate returns at once if the stop came before the wait, and it ignores spurious
    // wakeups.
    return stopped_cv_.wait_for(lock, lifetime, [&] { return stopped_; });
  }

 private:
  void on_array(const zn::SampleView& sample) {
    try {
      // Decoding happens before the lock is taken, so a large array does not hold up queries. If
      // it throws, the previous array is kept.
      Array array = decode_f8_array(sample.payload);
      std::lock_guard lock(mutex_);
      last_ = std::move(array);
    } catch (const std::exception& e) {
      std::cerr << "interop_echo_server: dropped sample: " << e.what() << '\n';
    }
  }

  // Compares the query's key exactly, so a wildcard query that matches the queryable still gets
  // the unknown key error.
  void on_query(const zn::Query& query) {
    const std::string key(query.key_expr());
    const std::string prefix(kPrefix);
    if (key == prefix + "/summary") {
      reply_summary(query);
    } else if (key == prefix + "/echo") {
      reply_echo(query);
    } else if (key == prefix + "/fail") {
      query.reply_error(kFailureText);
    } else if (key == prefix + "/stop") {
      // The reply goes out before the flag is set, because setting it wakes main, which then takes
      // down the server and the session.
      query.reply(key, std::span<const std::uint8_t>{});
      std::lock_guard lock(mutex_);
      stopped_ = true;
      stopped_cv_.notify_all();
    } else {
      query.reply_error("unknown key: " + key);
    }
  }

  void reply_summary(const zn::Query& query) {
    std::optional<Array> last;
    {
      std::lock_guard lock(mutex_);
      // Works on a copy, so summing and sending happen without the lock and on_array can go on
      // storing.
      last = last_;
    }
    if (!last) {
      query.reply_error("no array received yet");
      return;
    }
    msgpack::sbuffer buffer;
    msgpack::packer packer(buffer);
    packer.pack_map(3);
    packer.pack(std::string_view{"shape"});
    packer.pack(last->shape);
    packer.pack(std::string_view{"sum"});
    // The initial value must be 0.0, since an integer 0 would cut off the fraction at each
    // addition.
    packer.pack(std::accumulate(last->data.begin(), last->data.end(), 0.0));
    packer.pack(std::string_view{"first"});
    // An empty array has no first element, so 0.0 is sent in its place.
    packer.pack(last->data.empty() ? 0.0 : last->data.front());
    query.reply(query.key_expr(), bytes_of(buffer));
  }

  void reply_echo(const zn::Query& query) {
    if (!query.value()) {
      query.reply_error("echo needs a float64 array as query payload");
      return;
    }
    Array array;
    try {
      // A decoding error is answered as an error reply, so the asking side learns the reason.
      array = decode_f8_array(*query.value());
    } catch (const std::exception& e) {
      query.reply_error(std::string("payload is not a float64 array: ") + e.what());
      return;
    }
    // Doubling shows that the numbers were really decoded: 1.5 comes back as 3.0, not as the same
    // bytes.
    for (double& value : array.data) value *= 2.0;
    // The temporary buffer lives until the end of this statement, which covers the reply call that
    // reads it.
    query.reply(query.key_expr(), bytes_of(encode_f8_array(array)));
  }

  zn::Subscriber subscriber_;
  zn::Queryable queryable_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  // Guarded by mutex_, as is the array below, which stays empty until the first valid sample.
  bool stopped_ = false;
  std::optional<Array> last_;
};

}  // namespace

// Returns 0 after a stop query, 2 when the lifetime ran out and 1 on any standard exception,
// including bad options.
int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    const std::string endpoint = "tcp/" + options.address + ":" + std::to_string(options.port);
    zn::Session session = zn::Session::open({
        {"mode", R"("peer")"},
        {"scouting/multicast/enabled", "false"},
        {"listen/endpoints", "[\"" + endpoint + "\"]"},
    });
    bool stopped = false;
    {
      EchoServer server(session);
      // Printed after the declarations, and flushed by endl so that a process reading through a
      // pipe sees it at once.
      std::cout << "ready" << std::endl;
      // Blocks the main thread here while the handlers do the work. Leaving the scope then
      // destroys the server before the session is closed.
      stopped = server.wait(std::chrono::seconds(options.lifetime_s));
    }
    session.close();
    if (!stopped) {
      std::cerr << "interop_echo_server: lifetime over without a stop query\n";
      return 2;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "interop_echo_server: " << e.what() << '\n';
    return 1;
  }
}
