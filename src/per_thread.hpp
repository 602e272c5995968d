// One object per thread, reached through a plain thread-local pointer. A thread_local with a
// destructor is reached through its initialisation check and wrapper on every use, three lookups
// of the thread's storage in a module loaded at run time; the pointer costs one. The per-event
// path reaches several such objects per frame.
#pragma once

#include <new>

// For a few bytes of thread-local state on the hot paths (pointers, counters): the initial-exec
// model reaches them at a fixed offset from the thread pointer, where a module loaded at run time
// otherwise asks the dynamic linker (__tls_get_addr) on every use. Any such access puts the
// module's whole TLS block in the static block the loader keeps spare for modules loaded at run
// time, so the normal build compiles every thread-local of the module this way (CMakeLists.txt);
// the attribute keeps these so in the sanitizer trees too. Larger state stays behind a pointer.
#define CVN_FAST_TLS [[gnu::tls_model("initial-exec")]]

namespace cvn {

// `T` is default-constructible; its object is made on the thread's first `get()` and destroyed
// when the thread exits, after which `get()` returns nullptr (objects destroyed later in that
// exit may still ask).
template <typename T>
class PerThread {
public:
    [[nodiscard]] static T* get() noexcept {
        if (T* object = t_object) [[likely]] return object;
        return make();
    }

    // The thread's object if it was made, else nullptr; makes none.
    [[nodiscard]] static T* peek() noexcept { return t_object; }

private:
    struct Owner {
        T* object = nullptr;
        ~Owner() {
            t_object = nullptr;
            t_gone = true;
            delete object;
        }
    };

    [[gnu::noinline]] static T* make() noexcept {
        if (t_gone) return nullptr;
        // Its first use on this thread registers its destructor for the thread's exit.
        thread_local Owner owner;
        if (owner.object == nullptr) owner.object = new (std::nothrow) T();
        t_object = owner.object;
        return t_object;
    }

    CVN_FAST_TLS static constinit inline thread_local T* t_object = nullptr;
    CVN_FAST_TLS static constinit inline thread_local bool t_gone = false;
};

}  // namespace cvn
