#include "kavrel/terminal/line_editor_components.h"

namespace zelkor::kavrel {

std::optional<LineEditorComponents> _load_line_editor_components() { return std::nullopt; }

}  // namespace zelkor::kavrel
