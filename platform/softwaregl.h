#pragma once
// The window process on a computer without a graphics processor: keeping Mesa's software renderer out.
namespace platform {

// Where no graphics processor can draw, the web process paints the page on the processor and the window
// shows it as a picture: the window process itself draws nothing with OpenGL. Yet GDK probes GLX for its
// visuals, and WebKit opens an EGL display in the window process when its context is made, and each loads
// Mesa's software rasterizer and LLVM with it: some 50 MB of the window's memory, used for nothing. This
// turns GDK's OpenGL off, and has the EGL library of this process find no driver; the processes it starts
// later find theirs (the web process cannot run without an EGL display).
// Call it first thing, while the process has one thread: it changes the environment.
void keep_software_gl_out_of_the_window();

}  // namespace platform
