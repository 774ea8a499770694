/*
 * Keeps waiting continuations in a mutex-guarded multimap, where a timer, a notify or the check
 * made while parking may claim them. Removing an entry under the lock is the claim, so whoever
 * comes later finds nothing to take. The continuation runs after the lock is released, so it may
 * itself park or notify.
 */
#include "parking.h"

#include <boost/asio/post.hpp>
#include <vector>

namespace site {

Parking::Parking(boost::asio::io_context &io)
    : m_io(io)
{}

Parking::~Parking()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &e : m_entries)
        e.second->timer.cancel();
    m_entries.clear();
}

void Parking::park(const std::string &key, std::chrono::milliseconds timeout, std::function<void(bool)> resume,
                   const std::function<bool()> &missed)
{
    auto entry = std::make_shared<Entry>(m_io);
    entry->resume = std::move(resume);
    entry->key = key;
    {
        // The entry goes in before `missed` is asked; in the other order a notify arriving in
        // between would find nothing to wake.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.emplace(key, entry);
    }
    entry->timer.expires_after(timeout);
    // Cancelling the timer on a notify does not run this: the notify took the entry first.
    entry->timer.async_wait([this, entry](const boost::system::error_code &) {
        if (take(entry))
            entry->resume(false);
    });
    if (missed && missed() && take(entry))
        boost::asio::post(m_io, [entry] {
            entry->timer.cancel();
            entry->resume(true);
        });
}

bool Parking::take(const std::shared_ptr<Entry> &entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries can share a key, so the pointer decides which one is meant.
    auto range = m_entries.equal_range(entry->key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == entry) {
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

int Parking::notify(const std::string &key)
{
    std::vector<std::shared_ptr<Entry>> woken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto range = m_entries.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            woken.push_back(it->second);
        m_entries.erase(range.first, range.second);
    }
    // Posted instead of called, so no continuation runs inside the notifier's own call.
    for (const auto &entry : woken)
        boost::asio::post(m_io, [entry] {
            entry->timer.cancel();
            entry->resume(true);
        });
    return static_cast<int>(woken.size());
}

int Parking::parked() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_entries.size());
}

} // namespace site
