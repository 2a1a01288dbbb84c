/*
 * Builds a text report by reading the storage folders directly and asking the shared uploader for
 * its last upload. Nothing is cached, so each call lists the folders again for each of the five
 * targets. Concurrent writes can therefore make the numbers of one report disagree slightly.
 */
#include "services/transport/ZDTCORTransportSummary.h"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileSystem.h"
#include "services/transport/ZDTCORFlatFileNames.h"
#include "services/transport/ZDTCORPlatform.h"
#include "services/transport/ZDTLGSUploader.h"

namespace fs = std::filesystem;

std::string ZDTCORTransportSummary() {
    const fs::path root = fs::path(ZDTCORStateDirectory().path()) / "ZDTCORFlatFileStorage";
    std::ostringstream out;
    out << "Event transport:";
    for (ZDTCORTarget target : {ZDTCORTargetStorageOnly, ZDTCORTargetLGS, ZDTCORTargetRLG,
                                ZDTCORTargetCRS, ZDTCORTargetINT}) {
        std::size_t events = 0, batches = 0, batched = 0;
        // Counted without following a link that stands in place of a folder.
        const auto list = [&root](const fs::path& folder) {
            // A listing that yields nothing counts as an empty folder, so a target without stored
            // events shows 0.
            return sim::FileSystem::listDirectory(folder, root)
                .value_or(std::vector<sim::FileSystem::Entry>{});
        };
        for (const auto& entry : list(root / "zdt_event_data" / std::to_string(target))) {
            if (ZDTCORParseEventFileName(entry.name)) ++events;
        }
        for (const auto& entry : list(root / "zdt_batch_data")) {
            // Batches of all targets share one folder, so the target is read from the parsed name
            // and names that do not parse are skipped.
            auto c = ZDTCORParseBatchDirName(entry.name);
            if (!c || c->target != target) continue;
            ++batches;
            // Every entry in the batch folder counts as an event; unlike above, names are not
            // parsed.
            batched += list(root / "zdt_batch_data" / entry.name).size();
        }
        out << "\n  target " << target << " (" << ZDTLGSTargetName(target) << "): " << events
            << " stored, " << batches << " batches (" << batched << " events)";
    }
    // A status of 0 prints as "none", and the age is rounded down, so 12.9 seconds shows as 12.
    if (auto last = ZDTLGSUploader::sharedInstance()->lastUpload()) {
        out << "\n  last upload: target " << last->target << ", " << last->events
            << " events, status "
            << (last->status ? std::to_string(last->status) : std::string("none")) << ", "
            << static_cast<long long>(std::floor(sim::wallClockSeconds() - last->wallTime))
            << " s ago";
    } else {
        out << "\n  no upload yet";
    }
    return out.str();
}
