#include "korvane/provider/rest/provider.h"

#include "korvane/log/log.h"
#include "korvane/provider/registry.h"
#include "korvane/provider/rest/register.h"
#include "mux/mux.h"
#include "platform/http/core/body.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/off_worker.h"
#include "platform/http/core/request.h"
#include "platform/http/core/response_writer.h"
#include "platform/http/core/status.h"
#include "platform/reflect/json.h"

namespace korvane::provider::rest {

namespace {

namespace asio = boost::asio;
using types::ConfigMessage;
using types::Configuration;

// The intake's channel is buffered, so a send normally completes at once. When it is full, the
// send waits on a pool thread and the handler resumes on its worker afterwards: the worker's
// other connections go on meanwhile. Waiting sends queue on the pool in their order. The pool is
// never destroyed: a send may still wait at exit.
asio::thread_pool& senders() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

http::Task<bool> sendToServer(const base::Chan<ConfigMessage>& ch, const ConfigMessage& msg) {
  if (ch.TrySend(msg)) {
    co_return true;
  }
  // Named: g++ 12 may destroy a temporary of a co_await expression twice.
  auto send = [ch, msg]() mutable { return ch.Send(std::move(msg)); };
  bool sent = co_await http::RunOffWorker(senders(), std::move(send));
  co_return sent;
}

http::Task<void> unavailable(http::ResponseWriter& w) {
  co_await http::Error(w, http::StatusText(http::StatusServiceUnavailable),
                       http::StatusServiceUnavailable);
}

}  // namespace

base::Status LiveProvider::Init(const types::Constraints& /*constraints*/) { return base::Ok(); }

base::Status LiveProvider::Provide(base::Chan<ConfigMessage> configurationChan,
                                   safe::Pool& /*pool*/) {
  std::lock_guard lock(mutex_);
  configurationChan_ = std::move(configurationChan);
  return base::Ok();
}

std::string LiveProvider::TypeName() const { return base::TypeName<rest::Provider>::Get(); }

base::Result<std::string> LiveProvider::MaskedSettings() const {
  return reflect::MarshalJSON(settings_, reflect::JSONOptions{.maskCredentials = true});
}

std::optional<base::Chan<ConfigMessage>> LiveProvider::channel() const {
  std::lock_guard lock(mutex_);
  return configurationChan_;
}

void LiveProvider::AddRoutes(mux::Router& router) {
  router.Methods({"PUT"})
      ->Path("/api/providers/{provider}")
      ->HandlerFunc([self = shared_from_this()](http::ResponseWriter& w,
                                                http::Request& r) -> http::Task<void> {
        std::string_view provider;
        if (const mux::VarMap* vars = mux::Vars(r)) {
          if (auto it = vars->find("provider"); it != vars->end()) {
            provider = it->second;
          }
        }
        if (provider != "rest" && provider != "web") {
          w.WriteHeader(http::StatusBadRequest);
          co_await w.Write("Only 'rest' provider can be updated through the REST API");
          co_return;
        }
        if (provider == "web") {
          log::Warn("The provider web is deprecated. Please use /rest instead");
        }
        std::optional<base::Chan<ConfigMessage>> ch = self->channel();
        if (!ch) {
          co_await unavailable(w);
          co_return;
        }

        // One byte past the bound tells a body that is too large from one that fits; any other
        // read error leaves what was read, here nothing, to the decoder.
        auto body = co_await http::ReadAll(*r.Body, kMaxBodyBytes + 1);
        bool tooLarge = body ? body->size() > kMaxBodyBytes
                             : body.error().Message() == "http: request body too large";
        if (tooLarge) {
          co_await http::Error(w, http::StatusText(http::StatusRequestEntityTooLarge),
                               http::StatusRequestEntityTooLarge);
          co_return;
        }
        std::string data = body ? std::move(*body) : std::string();

        auto configuration = std::make_shared<Configuration>();
        if (auto st = reflect::UnmarshalJSON(data, *configuration); !st) {
          log::Errorf("Error parsing configuration %+v", st.error());
          co_await http::Error(w, st.error().Message(), http::StatusBadRequest);
          co_return;
        }
        // The echo is rendered before the send: once sent, the configuration is the server's.
        auto echo = reflect::MarshalJSON(*configuration);
        ConfigMessage msg{"web", std::move(configuration)};
        bool sent = co_await sendToServer(*ch, msg);
        if (!sent) {
          co_await unavailable(w);  // the server has closed its intake
          co_return;
        }
        if (!echo) {
          log::Error(echo.error());
          co_return;
        }
        w.Header().Set(http::KnownHeader::kContentType, "application/json; charset=UTF-8");
        w.WriteHeader(http::StatusOK);
        co_await w.Write(*echo);
      });
}

void Register(Registry& registry) {
  registry.Add<Provider>(
      "Rest", [](const Provider& settings) { return std::make_shared<LiveProvider>(settings); });
}

}  // namespace korvane::provider::rest
