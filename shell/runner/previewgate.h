#pragma once
// One organize run per session at a time: the engine's organize step replaces index.json and deletes
// the carved files it has consumed, so two previews of one session could each replace the other's index
// after the files are gone. A second call for a session waits for the run under way and shares its answer.
// `Result` needs a default value and Result::fail(text), the answer of a run that ended abnormally.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace shell {

template <typename Result>
class OncePerKey {
public:
    Result run(const std::string& key, const std::function<Result()>& work) {
        std::shared_ptr<Slot> slot;
        bool mine = false;
        {
            std::lock_guard lock(mutex_);
            auto it = running_.find(key);
            if (it == running_.end()) {
                slot = std::make_shared<Slot>();
                running_.emplace(key, slot);
                mine = true;
            } else {
                slot = it->second;
            }
        }
        if (!mine) {
            std::unique_lock lock(slot->mutex);
            slot->done_cv.wait(lock, [&] { return slot->done; });
            return slot->result;
        }
        try {
            Result r = work();
            finish(key, slot, r);
            return r;
        } catch (const std::exception& e) {
            finish(key, slot, Result::fail(std::string("后台任务异常：") + e.what()));
            throw;
        }
    }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        Result result{};
    };
    // Once the slot has left the table nobody else can join it: only callers that already wait there
    // get a copy of the answer (an organize answer holds every file of the card).
    void finish(const std::string& key, const std::shared_ptr<Slot>& slot, const Result& r) {
        {
            std::lock_guard lock(mutex_);
            running_.erase(key);
        }
        {
            std::lock_guard lock(slot->mutex);
            if (slot.use_count() > 1) slot->result = r;
            slot->done = true;
        }
        slot->done_cv.notify_all();
    }
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> running_;
};

}  // namespace shell
