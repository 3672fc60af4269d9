#pragma once

// The two modes of the input panel: text for the frontmost application, or a task for Tavi.
enum class QuilMode { input, agent };
