#pragma once
// Start-up's side of the root-remote form: what the remote source learns from its peer goes
// to the preset store (the peer's presets) and to the running web server, which announces the
// presets and the instance's name again to its browsers.
//
// Made by start-up before the tree is built and handed to the parser; the web server is set
// once it runs. Called on the remote source's WebSocket client thread; setServer on the main
// thread. Holds the server weakly: the server holds the root, which holds the source, which
// holds this.

#include <memory>
#include <mutex>

#include "connections/RemotePeerHooks.hpp"
#include "web/APIWebServer.hpp"

namespace fennock::frontend {

class PeerRelay final : public connections::RemotePeerHooks {
  public:
    explicit PeerRelay(connections::SpecPtr settings);

    const connections::SpecPtr& settings() const override { return settings_; }
    void setRemotePresets(const connections::SpecPtr& owner, const Json& presets) override;
    // Nothing until the web server runs.
    void announceInstance() override;

    void setServer(const std::shared_ptr<web::APIWebServer>& server);

  private:
    const connections::SpecPtr settings_;
    std::mutex mutex_;  // guards server_
    std::weak_ptr<web::APIWebServer> server_;
};

}  // namespace fennock::frontend
