// SPDX-License-Identifier: Apache-2.0
// velto core assemble: the crash capture's stream chunks (files of what a
// UART, BLE or USB link carried) back into the core file; the missing
// chunks are named by index, for the firmware to send again.
#include <fmt/format.h>

#include <iterator>

#include "cli/commands.h"
#include "host/dump/core_chunks.h"
#include "host/file_error.h"
#include "host/input_file.h"

namespace velto::cli {
namespace {

// Registers the core command and runs its assemble step. Parsing fills a shared CoreOptions;
// RunAssemble then reads each file whole, joins the streams with AssembleChunks and writes the
// output only when no chunk is missing. This limit holds for each file, not for their sum.
constexpr uint64_t kMaxChunkFile = uint64_t{256} << 20;

struct CoreOptions {
    std::vector<std::string> chunkFiles;
    std::string out;
    // Kept as text so that an absent option (empty) differs from the id 0.
    std::string id;
};

int RunAssemble(const CoreOptions& o) {
    std::vector<std::vector<uint8_t>> streams;
    for (const std::string& path : o.chunkFiles) {
        auto bytes = ReadFile(path, kMaxChunkFile, "a chunk file");
        if (!bytes) {
            return Fail(bytes.error().message);
        }
        streams.emplace_back(bytes.value().begin(), bytes.value().end());
    }
    std::optional<uint32_t> id;
    if (!o.id.empty()) {
        try {
            size_t used = 0;
            const unsigned long v = std::stoul(o.id, &used, 16);
            // stoul stops at the first character that is no hex digit, so "12xy" gives 0x12 with
            // used 2 of 4 and is refused here. The range check matters where unsigned long has 64
            // bits. The throw joins stoul's own failures in the handler below.
            if (used != o.id.size() || v > 0xFFFFFFFFul) {
                throw std::invalid_argument("id");
            }
            id = static_cast<uint32_t>(v);
        } catch (const std::exception&) {
            return FailUsage("--id takes the core id in hexadecimal (8 digits)", "core assemble");
        }
    }
    auto assembled = dump::AssembleChunks(streams, id);
    if (!assembled) {
        return Fail(assembled.error().message);
    }
    const dump::ChunkAssembly& a = assembled.value();
    // Printed before the check for missing chunks, so the warnings appear even when the command
    // then fails.
    for (const std::string& w : a.warnings) {
        Warn(w);
    }
    // Stops before WriteFile, so an incomplete core leaves the output path untouched.
    if (a.missingCount) {
        return Fail(fmt::format("core {:08x}: {} of {} chunks missing: {}; nothing written",
                                a.coreId, a.missingCount, a.count, dump::MissingText(a)));
    }
    if (auto written =
            WriteFile(o.out, {reinterpret_cast<const char*>(a.core.data()), a.core.size()});
        !written) {
        return Fail(written.error().message);
    }
    Say(fmt::format("core {:08x}: {} chunks, {} bytes, into {}", a.coreId, a.count, a.size, o.out));
    return 0;
}

}  // namespace

Command AddCoreCommand(CLI::App& velto) {
    auto* core = velto.add_subcommand("core", "Crash capture cores: put a core's chunks together");
    // Exactly one subcommand is required. As assemble is the only one, the returned handler can
    // run it without asking which was chosen.
    core->require_subcommand(1, 1);
    // CLI11 keeps references to these fields and fills them during parsing, after this function
    // has returned. The handler's copy of the pointer keeps them alive until then.
    auto options = std::make_shared<CoreOptions>();
    auto* assemble = core->add_subcommand(
        "assemble", "Put the chunks of a streamed core back into the core file");
    assemble
        ->add_option("chunk-files", options->chunkFiles,
                     "Files of what the transport carried (other bytes between the chunks are "
                     "skipped)")
        ->required()
        ->type_name("FILE");
    assemble->add_option("--out", options->out, "The core file to write")
        ->required()
        ->type_name("FILE");
    assemble
        ->add_option("--id", options->id,
                     "The core id (hexadecimal), when the files hold chunks of several cores")
        ->type_name("ID");
    return {core, [options] { return RunAssemble(*options); }};
}

}  // namespace velto::cli
