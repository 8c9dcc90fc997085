/*
 * Adapts an McpHost to the ToolServers interface: each override hands its arguments to the host
 * and returns the host's result, errors included, with nothing cached or locked here. Callers get
 * it through client_of and own the returned object.
 */
#include "mcp/mcp_service.h"

namespace tovak::mcp {

namespace {

class HostClient : public ToolServers {
  public:
    explicit HostClient(McpHost& host) : host_(host) {}
    void configure(std::vector<ServerConfig> servers) override {
        host_.configure(std::move(servers));
    }
    std::vector<std::pair<std::string, ServerState>> states() const override {
        return host_.states();
    }
    tl::expected<std::vector<Tool>, McpError> tools(const std::string& server) override {
        return host_.tools(server);
    }
    tl::expected<ToolResult, McpError> call_tool(const std::string& server, const std::string& tool,
                                                 const nlohmann::json& arguments,
                                                 const CallOptions& options) override {
        return host_.call_tool(server, tool, arguments, options);
    }
    std::string log(const std::string& server) const override { return host_.log(server); }
    McpHost::TestResult test(const ServerConfig& server) override { return host_.test(server); }

  private:
    // Not owned, so the host must outlive the adapter that client_of returns; it is the class's
    // only state.
    McpHost& host_;
};

}  // namespace

std::unique_ptr<ToolServers> client_of(McpHost& host) { return std::make_unique<HostClient>(host); }

}  // namespace tovak::mcp
