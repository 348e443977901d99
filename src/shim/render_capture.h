#pragma once

#include <string>

// Frame-capture and screenshot entry points. This build carries no capture
// tool, so they do nothing and report nothing requested.
namespace VideoCore {

void LoadRenderDoc();
void StartCapture();
void EndCapture();
void TriggerCapture();
void SetOutputDir(const std::string& path, const std::string& name);
void RequestScreenshot(int request);
bool IsRenderDocLoaded();
int ConsumeScreenshotRequests();
int ConsumeGameOnlyScreenshotRequests();
int ConsumeWithOverlaysScreenshotRequests();

} // namespace VideoCore
