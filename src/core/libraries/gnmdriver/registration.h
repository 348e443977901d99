#pragma once

#include <memory>

namespace AmdGpu {
class Liverpool;
}
namespace Core::Loader {
class SymbolsResolver;
}
namespace Frontend {
class WindowSDL;
}
namespace Libraries::VideoOut {
class FramePresenter;
}

// The graphics driver's start-up: the command processor, the presenter, and
// every driver entry point in the guest symbol table.
namespace Libraries::GnmDriver {

// The one presenter of the process, made by the registration.
extern std::unique_ptr<VideoOut::FramePresenter> presenter;

// Builds the presenter for the window (null when there is none) in front of
// the command processor. The renderer installs one; without it frames are
// accepted and nothing is shown.
using PresenterFactory = std::unique_ptr<VideoOut::FramePresenter> (*)(
    Frontend::WindowSDL* window, AmdGpu::Liverpool* liverpool);
void SetPresenterFactory(PresenterFactory factory);

// Creates the command processor and the presenter, publishes them to video
// out, binds the submission lock to the GPU-idle interrupt and adds the
// driver's entry points. A repeated call replaces everything it made.
void RegisterLib(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::GnmDriver
