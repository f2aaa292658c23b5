#include "learning/notebook.h"

namespace velko {

// The notebook file is not read yet: every start begins a new notebook.
LoadedBook load_book(const std::filesystem::path& config_dir) {
    return LoadedBook{config_dir / "learning.json", LearningState{}};
}

}  // namespace velko
