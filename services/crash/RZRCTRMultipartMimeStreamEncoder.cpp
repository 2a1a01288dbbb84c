/*
 * Writes form fields and files as a multipart/form-data body to a stream and counts the bytes the
 * stream takes. An encoding opens the stream, lets the caller's block add parts, then writes the
 * closing boundary and closes the stream. The write helpers share one running length, which
 * becomes the Content-Length value. The boundary is fixed when the encoder is built, so the header
 * and the body agree on it.
 */
#include "services/crash/RZRCTRMultipartMimeStreamEncoder.h"

#include <utility>

#include "platform/foundation/FileSystem.h"
#include "services/crash/RZRCTRByteUtilities.h"
#include "services/crash/RZRCTRUtilities.h"

void RZRCTRMultipartMimeStreamEncoder::populateRequest(NSURLRequest& request,
                                                       const EncodeBlock& block) {
    auto stream = std::make_shared<NSMemoryOutputStream>();
    RZRCTRMultipartMimeStreamEncoder encoder(stream, generateBoundary());
    // Encoding must finish before the headers are set, because the length is complete only after
    // the closing boundary is written.
    encoder.encode(block);
    request.setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
    request.setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
    request.HTTPBody = stream->dataWritten();
}

std::shared_ptr<RZRCTRMultipartMimeStreamEncoder>
RZRCTRMultipartMimeStreamEncoder::encoderWithStream(std::shared_ptr<NSOutputStream> stream,
                                                    std::optional<std::string> boundary) {
    return std::make_shared<RZRCTRMultipartMimeStreamEncoder>(std::move(stream),
                                                              std::move(boundary));
}

// A boundary is generated only when none is given; one that is given is used as it stands.
RZRCTRMultipartMimeStreamEncoder::RZRCTRMultipartMimeStreamEncoder(
    std::shared_ptr<NSOutputStream> stream, std::optional<std::string> boundary)
    : stream_(std::move(stream)), boundary_(boundary ? *boundary : generateBoundary()) {}

std::string RZRCTRMultipartMimeStreamEncoder::generateBoundary() {
    return RZRCTRGenerateUUID();
}

std::string RZRCTRMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
    const std::string& boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

std::string RZRCTRMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
    return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string RZRCTRMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
    return std::to_string(length_);
}

void RZRCTRMultipartMimeStreamEncoder::encode(const EncodeBlock& block) {
    beginEncoding();
    block(*this);
    endEncoding();
}

void RZRCTRMultipartMimeStreamEncoder::beginEncoding() {
    // The count starts afresh, so it covers this encoding alone.
    length_ = 0;
    stream_->open();
    // This line goes into the body ahead of the first boundary and counts towards the length. Its
    // line break also puts that boundary at the start of a line.
    writeText("MIME-Version: 1.0\r\n");
}

void RZRCTRMultipartMimeStreamEncoder::endEncoding() {
    // The two hyphens after the boundary mark the end of the body; part boundaries lack them.
    writeText("--" + boundary_ + "--\r\n");
    stream_->close();
}

void RZRCTRMultipartMimeStreamEncoder::addValue(const Value& value, const std::string& fieldName) {
    // Checked before anything is written, so a rejected field leaves no half-finished part in the
    // stream.
    if (fieldName.empty() || value.isNull()) {
        RZRCTRErrorLog("name (%@) or value (%@) is invalid", fieldName, value);
        return;
    }
    // A string goes in as its own text, any other value as its description.
    const std::string text = value.isString() ? *value.asString() : value.description();
    // Each piece is written only if the one before was taken whole, so nothing in this part
    // follows a gap.
    if (!writeText("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName +
                   "\"\r\n"))
        return;
    if (!writeText("Content-Type: text/plain\r\n\r\n")) return;
    writeText(text + "\r\n");
}

void RZRCTRMultipartMimeStreamEncoder::addFileData(const Data& data, const std::string& fileName,
                                                   const std::optional<std::string>& mimeType,
                                                   const std::string& fieldName) {
    // addFile() passes empty data for a file it could not read, so that case is logged and skipped
    // here too.
    if (data.empty()) {
        RZRCTRErrorLog("Unable to MIME encode data with zero length (%@)", fieldName);
        return;
    }
    if (fieldName.empty() || fileName.empty()) {
        RZRCTRErrorLog("name (%@) or fieldname (%@) is invalid", fieldName, fileName);
        return;
    }
    if (!writeText("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName +
                   "\"; filename=\"" + fileName + "\"\r\n"))
        return;
    // Both forms end with the blank line that separates headers from content. Only a
    // caller-supplied type also gets a transfer-encoding line.
    const bool written = mimeType ? writeText("Content-Type: " + *mimeType + "\r\n") &&
                                        writeText("Content-Transfer-Encoding: binary\r\n\r\n")
                                  : writeText("Content-Type: application/octet-stream\r\n\r\n");
    if (!written) return;
    // writeData() returns nothing, so the growth of length_ shows whether all bytes went out. From
    // 120, a file of 1000 bytes must bring it to 1120, or the closing line break is left out.
    const std::uint64_t before = length_;
    writeData(data);
    if (length_ - before != data.size()) return;
    writeText("\r\n");
}

void RZRCTRMultipartMimeStreamEncoder::addFile(const NSURL& fileURL, const std::string& fileName,
                                               const std::optional<std::string>& mimeType,
                                               const std::string& fieldName) {
    auto data = sim::FileSystem::readFile(fileURL.path(), {sim::FileSystem::kLargestReadLimit});
    addFileData(data.value_or(Data{}), fileName, mimeType, fieldName);
}

void RZRCTRMultipartMimeStreamEncoder::writeData(const Data& data) {
    RZRCTREnumerateByteRangesOfNSDataUsingBlock(
        data, [this](const std::uint8_t* bytes, RZRCTRByteRange range, bool* stop) {
            // The data is written range by range, and the first incomplete write stops the
            // enumeration so that no later range follows a gap.
            const long written = stream_->write(bytes, range.length);
            // Bytes a short write did take are in the stream: count them.
            if (written > 0) length_ += static_cast<std::uint64_t>(written);
            if (written < 0 || static_cast<std::size_t>(written) != range.length) {
                RZRCTRErrorLog("Failed to write data to stream");
                *stop = true;
            }
        });
}

bool RZRCTRMultipartMimeStreamEncoder::writeBytes(const std::uint8_t* bytes, std::size_t length) {
    const long written = stream_->write(bytes, length);
    if (written > 0) length_ += static_cast<std::uint64_t>(written);
    // The sign is tested first, because a negative result cast to an unsigned size would turn into
    // a huge count.
    if (written < 0 || static_cast<std::size_t>(written) != length) {
        RZRCTRErrorLog("Failed to write bytes to stream");
        return false;
    }
    return true;
}

bool RZRCTRMultipartMimeStreamEncoder::writeText(const std::string& text) {
    // The length is in bytes, not characters, as Content-Length requires: a two-byte UTF-8 letter
    // counts as two.
    return writeBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
