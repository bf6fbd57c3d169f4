// The FastCGI pool's supervisor: with [FastCGI] Workers N the program keeps N worker processes on
// one listening socket, each accepting connections itself and serving one request at a time, and
// the supervisor watches them: it starts a worker in place of one that exits or dies, kills a
// request past RequestTimeout, reloads its settings on SIGHUP (a new generation of workers, the
// old ones retired after the request in progress), upgrades to a replaced program file at a
// reload, and stops on SIGTERM or SIGINT after the requests in progress (up to GracefulStop). Its
// hub holds only the connections that must not wait in a worker (half a request, a kept
// connection given back) and hands their requests to free workers. It writes only events on
// standard error: a worker that died or exited with a failure, a request killed, a reload, an
// upgrade, a crash loop.
#pragma once

#include <optional>

#include "fastcgi/fastcgi_connection.hpp"
#include "pool/pool_metrics.hpp"
#include "pool/readiness.hpp"

namespace dossierxml {

// Runs the pool on the listening socket `listen_fd` with the settings of [FastCGI] (Workers
// replaced by `workers` when given), its workers answering with `answer` (which answers requests of
// the kinds `kind_of` tells, for the status page's figures), until a stop signal: returns 0 once
// every worker has ended,
// or 1 when five workers in a row ended before they said they were ready (a crash loop: the pool
// stops with a line saying so) or the pool cannot be set up. Returns only in the supervisor.
// Started by an upgrade to prove the program (its handover names a proving pipe), it starts one
// worker, says "ready" on the pipe once that worker is, stops it and returns 0, touching nothing it
// was handed; 1 when the worker did not get ready (a line on standard error says why).
// While [FastCGI] ReadyPath is set, a child process of the pool runs `ready_check` once a second
// and the ready path answers its last outcome (readiness.hpp).
int run_pool(int listen_fd, std::optional<unsigned> workers, const RequestHandler& answer,
             RequestKindOf kind_of, ReadinessCheck ready_check);

}  // namespace dossierxml
