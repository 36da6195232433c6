// The responses of the streaming modes (an image, a DICOM object, a zip file, a list): the
// server's answer carries an HTTP header and a body, but the web program never passes a
// header on. It checks that the answer is what the mode asked for (the content type in the
// answer's header, the body's own signature) and writes a header of its own before the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::web {

enum class StreamKind { kGif, kBmp, kJpeg, kDicom, kZip, kList };

// The kind of image a rendering format ("gif", "bmp", "jpg") gives; none for another format.
std::optional<StreamKind> ImageKind(std::string_view graphic);

// The whole HTTP response for `answer` of `kind`: the program's own header for that kind (a
// zip file named `download_name` with control bytes and '"' left out), then the answer's body
// (a DICOM object or zip file cut to the length the answer's header gives). None when the
// answer's header does not name the kind's content type or its body is not of that kind.
std::optional<std::string> StreamResponse(StreamKind kind, std::string_view answer,
                                          std::string_view download_name = {});

// What the program writes when a server's answer is not what the mode asked for.
std::string MisfitResponse();

// What the program writes when the server answered nothing: its lines about the failure
// (`refusal`, log text whose control bytes are escaped) as plain text, or a line that says the
// server sent nothing.
std::string NothingStreamedResponse(std::string_view refusal);

}  // namespace tarvo::web
