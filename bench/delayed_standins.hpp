// The two outside services played on 127.0.0.1 for a pool under load: the dossier history over
// HTTPS (the test authority's certificate) and the tax stubs over plain HTTP, each answering the
// same small XML after a fixed delay. tests/support's StandinServer serves a kept connection on
// one of a few threads for as long as it stays open, so 32 workers, each keeping a connection to
// both, would queue behind those threads; here each server has a thread for every connection a
// pool can hold open. Header only, for the benchmarks.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/test_certs.hpp"

namespace dossierxml::bench {

class DelayedStandins {
  public:
    // Both servers listening and answering after `delay`. Throws std::runtime_error when one
    // cannot listen.
    explicit DelayedStandins(std::chrono::milliseconds delay)
        : history_(std::make_unique<httplib::SSLServer>(
              dossierxml::test_support::test_certs().server_cert.c_str(),
              dossierxml::test_support::test_certs().server_key.c_str())),
          stubs_(std::make_unique<httplib::Server>()) {
        serve(*history_, history_port_, history_thread_, "/luciaws/afxmlhis.aspx",
              "<DUA><PRDFRECTI>2019-03-20</PRDFRECTI><EST_DUA>CANCELADO</EST_DUA>"
              "<TIPO_AFORO>VERDE</TIPO_AFORO></DUA>",
              delay);
        serve(*stubs_, stubs_port_, stubs_thread_, "/ws/wstalonesdua.exe",
              "<R><Talones><Talon><Numero>1</Numero><Tributos><Tributo><Descripcion>IVA"
              "</Descripcion><Monto>1</Monto></Tributo></Tributos></Talon></Talones></R>",
              delay);
    }
    ~DelayedStandins() {
        history_->stop();
        stubs_->stop();
        history_thread_.join();
        stubs_thread_.join();
    }
    DelayedStandins(const DelayedStandins&) = delete;
    DelayedStandins& operator=(const DelayedStandins&) = delete;

    // The [Services] lines of a settings file that send the program's calls here.
    std::string settings() const {
        return "HistoryUrl=https://127.0.0.1:" + std::to_string(history_port_) +
               "\nTaxStubUrl=http://127.0.0.1:" + std::to_string(stubs_port_) +
               "\nCAFile=" + dossierxml::test_support::test_certs().ca_cert + "\n";
    }

  private:
    // Room for every worker of the largest pool measured, with kept connections, plus spares.
    static constexpr std::size_t kThreads = 96;

    static void serve(httplib::Server& server, int& port, std::thread& thread,
                      const std::string& path, const std::string& xml,
                      std::chrono::milliseconds delay) {
        server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        server.set_keep_alive_max_count(1000000);
        server.set_keep_alive_timeout(5);
        // Headers and body go out in two writes: without this the body waits for a delayed
        // acknowledgement.
        server.set_tcp_nodelay(true);
        const std::string body = "<?xml version=\"1.0\"?>\n" + xml;
        const httplib::Server::Handler answer = [body, delay](const httplib::Request&,
                                                              httplib::Response& response) {
            std::this_thread::sleep_for(delay);
            response.set_content(body, "application/xml");
        };
        // Either method: which one each call uses is the program's business, not the load's.
        server.Get(path, answer);
        server.Post(path, answer);
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            throw std::runtime_error("delayed stand-in cannot listen on 127.0.0.1");
        thread = std::thread([&server] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_ptr<httplib::SSLServer> history_;
    std::unique_ptr<httplib::Server> stubs_;
    int history_port_ = -1, stubs_port_ = -1;
    std::thread history_thread_, stubs_thread_;
};

}  // namespace dossierxml::bench
