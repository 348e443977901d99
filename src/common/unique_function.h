#pragma once

#include <memory>
#include <utility>

namespace Common {

// A move-only callable for deferred work: created on one thread, it may be
// called and destroyed on another.
template <typename R, typename... Args>
class UniqueFunction {
    class CallableBase {
    public:
        virtual ~CallableBase() = default;
        virtual R operator()(Args...) = 0;
    };

    template <typename F>
    class Callable final : public CallableBase {
    public:
        explicit Callable(F&& function_) : function{std::move(function_)} {}
        R operator()(Args... args) override {
            return function(std::forward<Args>(args)...);
        }

    private:
        F function;
    };

public:
    UniqueFunction() = default;

    template <typename F>
    UniqueFunction(F&& function)
        : callable{std::make_unique<Callable<std::decay_t<F>>>(std::forward<F>(function))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    R operator()(Args... args) const {
        return (*callable)(std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept {
        return static_cast<bool>(callable);
    }

private:
    std::unique_ptr<CallableBase> callable;
};

} // namespace Common
