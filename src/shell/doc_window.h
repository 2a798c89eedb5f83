#pragma once
// Document windows: one window per document, sheet or book, opened from the main window's page.

#include <expected>
#include <string>

#include "framework/app.h"

namespace morva::doc_window {

inline constexpr std::size_t kMaxFileId = 128;

// Brings the document's window forward, or opens it at w/{page}/?id={id}.
Result<> open_doc_window(framework::App& app, const std::string& page,
                                    const std::string& id);

// The "open_doc_window" command. Main thread.
void open_doc_window_command(framework::App& app, const framework::InvokeRequest& call,
                             const framework::Responder& responder);

}  // namespace morva::doc_window
