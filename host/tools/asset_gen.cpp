// Build step: tovak_asset_gen <web-ui export folder> <generated C++ source>
#include <fstream>
#include <iostream>

#include "asset_builder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tovak_asset_gen <web-ui export folder> <output.cpp>\n";
        return 2;
    }
    const auto assets = tovak::asset_builder::collect_assets(argv[1]);
    if (!assets) {
        std::cerr << "tovak_asset_gen: error: " << assets.error() << "\n";
        return 1;
    }
    const std::filesystem::path output = argv[2];
    std::filesystem::create_directories(output.parent_path());
    // Written beside the target and renamed over it at the end, so a failed write leaves the
    // previous output as it was.
    const std::filesystem::path temporary = output.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << tovak::asset_builder::generate_source(*assets);
        // Output is buffered, so a write error may show up only at this flush. The block around
        // the stream closes the file before the rename below.
        if (!out.flush()) {
            std::cerr << "tovak_asset_gen: error: cannot write " << temporary << "\n";
            return 1;
        }
    }
    std::filesystem::rename(temporary, output);
    return 0;
}
