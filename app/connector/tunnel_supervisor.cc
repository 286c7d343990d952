/*
 * Runs the tunnel supervisor thread. While the connection is switched on, each cycle loads the
 * session token, registers this computer, loads the client key and reconciles one tunnel thread
 * per listed agentId against the answer. While it is switched off, a cycle stops every tunnel,
 * revokes every authorised key and registers once as off. Live threads sit in Tunnels::by_agent
 * keyed by agentId; stopped ones move to Tunnels::aborted until a later cycle sees them finished
 * and drops them, which joins them. When an on cycle lacks a token, an answer or a key, it stops
 * all tunnels and clears the keys in the same step.
 */
#include "app/connector/tunnel_supervisor.h"

#include "app/connector/client_key.h"
#include "base/standard_streams.h"
#include "base/utf8.h"

namespace tw::connector {

namespace {

// Every failure line is the prefix followed by the error message, sent to the report sink when one
// is set.
void report_line(const SupervisorSettings& settings, std::string_view prefix,
                 const std::string& error) {
  const std::string line = std::string(prefix) + error;
  if (settings.report) {
    settings.report(line);
  } else {
    write_stderr_line(line);
  }
}

OwnedThread spawn_tunnel(const SupervisorSettings& settings, Connection connection, SshKey key,
                         const LoopbackAddress& server) {
  // A test runner replaces run_tunnel_task; the default lambda captures the tunnel settings and
  // the report sink by value, so the thread keeps its own copies.
  TunnelRunner runner = settings.run_tunnel;
  if (!runner) {
    runner = [tunnel = settings.tunnel, report = settings.report](
                 Connection c, SshKey k, LoopbackAddress s, std::stop_token stop) {
      run_tunnel_task(std::move(c), std::move(k), std::move(s), std::move(stop), tunnel, report);
    };
  }
  return OwnedThread(
      "tesselwick-tunnel", [runner = std::move(runner), connection = std::move(connection),
                            key = std::move(key), server](std::stop_token stop) mutable {
        // Catching everything keeps an escaping exception from terminating the process; the thread
        // then reads as finished, drop_finished_tunnels removes it, and reconcile starts the agent
        // again.
        try {
          runner(std::move(connection), std::move(key), std::move(server), std::move(stop));
        } catch (...) {
          // A tunnel that failed this way simply ends; the next cycle starts it again.
        }
      });
}

void reconcile(SupervisorContext& context, Tunnels& tunnels, RegistrationResponse answer,
               const SshKey& key) {
  std::unordered_set<std::string> agents;
  for (const auto& connection : answer.tunnels) agents.insert(connection.agentId);
  // The keys come from the whole answer, duplicate agent entries included, so a second entry's key
  // is authorised even though only the first entry gets a tunnel.
  replace_authorized_keys(*context.authorized_keys,
                          authorized_keys_from_connections(answer.tunnels));
  // Agents missing from the answer are aborted before new ones are started.
  abort_removed_tunnels(tunnels, agents);
  for (auto& connection : answer.tunnels) {
    // An agent that already has a tunnel keeps it even if its host or port changed; within one
    // answer the first entry wins, because its emplace makes contains true for the later ones.
    if (tunnels.by_agent.contains(connection.agentId)) continue;
    // Each thread gets its own key copy, moved into it; a failed copy skips only this agent, after
    // its line is reported.
    auto copy = copy_client_key(key);
    if (!copy) {
      report_line(context.settings, kClientKeyFailurePrefix, copy.error().message);
      continue;
    }
    // The id is copied first because connection is moved into spawn_tunnel within the same emplace
    // call.
    std::string agent = connection.agentId;
    tunnels.by_agent.emplace(std::move(agent), spawn_tunnel(context.settings, std::move(connection),
                                                            std::move(*copy), context.server));
  }
}

// One switched-on cycle.
void switched_on_cycle(SupervisorContext& context, Tunnels& tunnels) {
  // Dropping finished tunnels first removes an ended tunnel's agent from by_agent, so reconcile
  // restarts it in this same cycle.
  drop_finished_tunnels(tunnels);
  const ConnectorApplication& app = *context.app;
  SessionCache& cache = context.settings.session_cache != nullptr ? *context.settings.session_cache
                                                                  : process_session_cache();
  std::optional<std::string> token;
  // An error is reported, while a missing token is silent; either way the token stays empty and
  // every tunnel is stopped.
  if (auto loaded = load_connector_session(app, cache)) {
    token = std::move(*loaded);
  } else {
    report_line(context.settings, kSessionFailurePrefix, loaded.error().message);
  }
  if (!token) {
    stop_all_tunnels(*context.authorized_keys, tunnels);
    return;
  }
  auto answer =
      register_computer_connector(app, *context.state, *token, context.settings.registration);
  if (!answer) report_line(context.settings, kRegistrationFailurePrefix, answer.error().message);
  // The key is loaded even after a failed registration, so both failures are reported in the same
  // cycle.
  auto key = load_or_create_client_key(app);
  if (!key) report_line(context.settings, kClientKeyFailurePrefix, key.error().message);
  if (!answer || !key) {
    stop_all_tunnels(*context.authorized_keys, tunnels);
    return;
  }
  reconcile(context, tunnels, std::move(*answer), *key);
}

void switched_off_cycle(SupervisorContext& context, Tunnels& tunnels) {
  // Tunnels and keys are stopped before the off registration is sent.
  stop_all_tunnels(*context.authorized_keys, tunnels);
  SessionCache& cache = context.settings.session_cache != nullptr ? *context.settings.session_cache
                                                                  : process_session_cache();
  auto token = load_connector_session(*context.app, cache);
  // No registration is sent without a token, including when the session cannot be read.
  if (!token || !*token) return;
  // Tells the service the connector is off; its answer does not matter here.
  (void)register_computer_connector(*context.app, *context.state, **token,
                                    context.settings.registration);
}

}  // namespace

namespace {

void abort_tunnel(Tunnels& tunnels, TunnelMap::iterator entry) {
  // The stopped thread is moved into aborted instead of being destroyed, because destroying it
  // joins it and would block the supervisor until the tunnel ends.
  entry->second.request_stop();
  tunnels.aborted.push_back(std::move(entry->second));
  tunnels.by_agent.erase(entry);
}

}  // namespace

void stop_all_tunnels(AuthorizedKeySet& keys, Tunnels& tunnels) {
  // Keys are revoked before the tunnels are asked to stop.
  replace_authorized_keys(keys, {});
  while (!tunnels.by_agent.empty()) abort_tunnel(tunnels, tunnels.by_agent.begin());
}

void drop_finished_tunnels(Tunnels& tunnels) {
  // Erasing a finished handle joins a thread that has already ended, so this does not block.
  std::erase_if(tunnels.by_agent, [](const auto& entry) { return entry.second.finished(); });
  tunnels.aborted.remove_if([](const OwnedThread& thread) { return thread.finished(); });
}

AuthorizedKeyTexts authorized_keys_from_connections(const std::vector<Connection>& list) {
  AuthorizedKeyTexts keys;
  for (const auto& connection : list) {
    const auto words = whitespace_words(connection.authorizedKey);
    // The key body is the second whitespace-separated word: "ssh-ed25519 KA comment" gives "KA"; a
    // one-word line gives nothing, and the set keeps each text once.
    if (words.size() >= 2) keys.emplace(words[1]);
  }
  return keys;
}

void abort_removed_tunnels(Tunnels& tunnels,
                           const std::unordered_set<std::string>& current_agents) {
  for (auto it = tunnels.by_agent.begin(); it != tunnels.by_agent.end();) {
    // next is taken before abort_tunnel erases it, since the erase invalidates it.
    auto next = std::next(it);
    if (!current_agents.contains(it->first)) abort_tunnel(tunnels, it);
    it = next;
  }
}

void computer_tunnel_supervisor(SupervisorContext context, std::stop_token stop) {
  Tunnels tunnels;
  ConnectorClock& clock =
      context.settings.clock != nullptr ? *context.settings.clock : steady_connector_clock();
  for (;;) {
    if (stop.stop_requested()) break;
    if (!context.enabled.current()) {
      switched_off_cycle(context, tunnels);
      // While off, the wait has no time limit and ends only when the switch changes; false means a
      // stop request, which ends the loop.
      if (!context.enabled.wait_changed(clock, ConnectorClock::kNoLimit, stop)) break;
      continue;
    }
    // The on-cycle wait's result is ignored; the stop check at the top of the loop covers a stop
    // request.
    switched_on_cycle(context, tunnels);
    (void)context.enabled.wait_changed(clock, context.settings.period, stop);
  }
  // Every tunnel is asked first, so that they end side by side; the handles join them.
  for (auto& [agent, thread] : tunnels.by_agent) thread.request_stop();
}

OwnedThread start_computer_tunnel(std::shared_ptr<const ConnectorApplication> app,
                                  std::shared_ptr<ConnectorState> state,
                                  std::shared_ptr<AuthorizedKeySet> authorized_keys,
                                  EnabledReceiver enabled, LoopbackAddress server,
                                  SupervisorSettings settings) {
  // The context owns everything the supervisor thread uses, so the thread needs nothing from its
  // caller once started.
  SupervisorContext context{std::move(app),     std::move(state),  std::move(authorized_keys),
                            std::move(enabled), std::move(server), std::move(settings)};
  return OwnedThread("tesselwick-tunnel-supervisor",
                     [context = std::move(context)](std::stop_token stop) mutable {
                       computer_tunnel_supervisor(std::move(context), std::move(stop));
                     });
}

}  // namespace tw::connector
