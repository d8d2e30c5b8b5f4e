// SPDX-License-Identifier: GPL-2.0-or-later
// A tiny PDF made in the test, byte for byte the same every time: one page
// per entry of `pages` (each one line of text in Helvetica), a Title in its
// metadata when `title` is not empty. For the tests of the collector.
#pragma once

#include <string>
#include <vector>

namespace qeltest {

inline std::string tinyPdf(const std::string& title, const std::vector<std::string>& pages) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const int fontObject = 3;
  const int firstPage = 4;  // each page: its page object, then its content stream
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kids += std::to_string(firstPage + 2 * static_cast<int>(i)) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const int content = firstPage + 2 * static_cast<int>(i) + 1;
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
        "/F1 " +
        std::to_string(fontObject) + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>");
    const std::string stream = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  int info = 0;
  if (!title.empty()) {
    objects.push_back("<< /Title (" + title + ") >>");
    info = static_cast<int>(objects.size());
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string n = std::to_string(offset);
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
         (info ? " /Info " + std::to_string(info) + " 0 R" : std::string()) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace qeltest
