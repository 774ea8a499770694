#pragma once
// Requests that wait for something to happen: each one parked under a key (an agent's, a
// session's) holds a timer on the event loop until the key is notified or its time runs out,
// and then its continuation runs, once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace site {

class Parking
{
public:
    explicit Parking(boost::asio::io_context &io);
    ~Parking();
    Parking(const Parking &) = delete;
    Parking &operator=(const Parking &) = delete;

    // `resume(true)` after notify(key), `resume(false)` after `timeout`; it runs on the event
    // loop, exactly once, unless the loop stops first. `missed`, asked once the entry is in
    // place, tells whether the event came between the caller's look and the parking: then it
    // resumes as if notified.
    void park(const std::string &key, std::chrono::milliseconds timeout, std::function<void(bool byEvent)> resume,
              const std::function<bool()> &missed = {});
    // Wakes everything parked under `key` now; from any thread. Returns how many woke.
    int notify(const std::string &key);
    int parked() const;

private:
    struct Entry
    {
        explicit Entry(boost::asio::io_context &io)
            : timer(io)
        {}
        boost::asio::steady_timer timer;
        std::function<void(bool)> resume;
        std::string key;
    };
    // Takes the entry out, if it is still parked; the one who gets it runs the continuation.
    bool take(const std::shared_ptr<Entry> &entry);

    boost::asio::io_context &m_io;
    mutable std::mutex m_mutex;
    std::multimap<std::string, std::shared_ptr<Entry>> m_entries;
};

} // namespace site
