#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

// A move-only callable for deferred work: created on one thread, it may be
// called and destroyed on another. An empty one must not be called.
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
        template <typename G>
        explicit Callable(G&& function_) : function{std::forward<G>(function_)} {}
        R operator()(Args... args) override {
            return function(std::forward<Args>(args)...);
        }

    private:
        F function;
    };

public:
    UniqueFunction() = default;

    // Takes any function object; an rvalue is moved in, an lvalue copied.
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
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
