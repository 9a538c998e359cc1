// jinja-render TEMPLATE_DIR TEMPLATE_NAME CONTEXT_JSON_FILE
//
// Renders one template the way the code generator does (trim_blocks, lstrip_blocks and
// keep_trailing_newline on, the filter "format_column" installed) with the JSON object of the context
// file as its variables, and writes the text to standard output exactly as rendered. Any error goes
// to standard error and ends the program with a non-zero status.
#include "meta/tools/codegenkit.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: jinja-render TEMPLATE_DIR TEMPLATE_NAME CONTEXT_JSON_FILE\n");
        return 2;
    }
    try {
        std::ifstream in(argv[3], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read the context file ") + argv[3]);
        std::ostringstream json;
        json << in.rdbuf();
        auto context = taloran::jinja::parse_json(json.str());
        if (!context.is_map()) throw std::runtime_error("the context file must hold a JSON object");
        auto env = taloran_meta::MetaTemplate::make_environment(argv[1]);
        std::string text = env->get_template(argv[2])->render(context.as_map());
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            throw std::runtime_error("cannot write to standard output");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jinja-render: %s\n", e.what());
        return 1;
    }
}
