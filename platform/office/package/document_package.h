// A word-processor document as a real .docx package.
//
// Opening checks the package and reads the custom document properties (where the
// property bags of embedded controls live, chunked). Adding a picture edits the main
// document part and its relationships and adds a media part; every other part is
// copied byte for byte (compressed entries as they are). Saving is atomic: a
// temporary file in the same directory, flushed, renamed over the old one.
//
//   PackageStatus st;
//   auto doc = DocumentPackage::create();
//   Picture pic;
//   pic.data = read_file("/tmp/k26001234.wmf");
//   pic.format = PictureFormat::wmf;
//   pic.positioned = false;                  // inline, at the picture's own size
//   doc->add_picture(pic, st);
//   doc->save_as("report.docx", st);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/office/package/package_error.h"
#include "platform/office/package/package_types.h"

namespace zeta::office::package {

/// A picture of the document, in document order (new ones included).
struct DocumentPictureInfo {
    std::string name;
    PictureFormat format = PictureFormat::png;
    double width_pt = 0;
    double height_pt = 0;
};

class DocumentPackage {
public:
    /// Opens an existing document. Nothing is written until save.
    static std::unique_ptr<DocumentPackage> open(const std::string& path, PackageStatus& status);
    /// A new empty document of our own, not yet on disk.
    static std::unique_ptr<DocumentPackage> create();

    ~DocumentPackage();
    DocumentPackage(const DocumentPackage&) = delete;
    DocumentPackage& operator=(const DocumentPackage&) = delete;

    const std::string& path() const noexcept;

    /// Pictures drawn in the document (inline and anchored), in document order.
    std::vector<DocumentPictureInfo> pictures() const;

    /// Appends a picture at the end of the document: inline when picture.positioned is
    /// false, else anchored at left/top from the margins. Size 0 takes the natural size.
    bool add_picture(const Picture& picture, PackageStatus& status);

    /// Embedded controls and their property bags, as read on open or last set.
    const std::vector<EmbeddedControl>& controls() const noexcept;
    void set_controls(std::vector<EmbeddedControl> controls);

    bool save(PackageStatus& status);
    bool save_as(const std::string& path, PackageStatus& status);

    struct Impl;

private:
    explicit DocumentPackage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zeta::office::package
