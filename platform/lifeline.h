#pragma once
// The engine's life-line: a pipe whose write end only the shell holds. However the shell ends (kill -9
// included), the kernel closes that end, and an engine watching the read end sees its end of file and
// stops: no engine carves on for a window that is gone. A signal at the parent's death would not do:
// it follows the thread that started the child, and the shell starts engines from pool threads that
// come and go.
#include <functional>

namespace platform {

// The variable that tells a child its life-line is its descriptor 3; an engine started by hand has none.
inline constexpr const char* kLifelineVariable = "LUMIVOR_LIFELINE";
inline constexpr int kLifelineDescriptor = 3;

// The shell's side: the read end to hand to every engine (SpawnRequest::inherit_fds), made on first use;
// -1 when no pipe could be made. Both ends are close-on-exec, so no other program keeps the write end.
int lifeline_read_end();

// The engine's side, called while the program has only its first thread: when the environment names a
// life-line, takes it out of the environment (the engine's own children get none), and watches it on a
// thread of its own; once the shell has gone, `on_shell_gone` runs on that thread. False when there is
// no usable life-line (not a pipe's read end): the engine then runs as from a terminal.
bool watch_lifeline(std::function<void()> on_shell_gone);

}  // namespace platform
