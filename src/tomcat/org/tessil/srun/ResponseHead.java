package org.tessil.srun;

import java.io.IOException;
import java.nio.charset.StandardCharsets;

import org.apache.coyote.Response;
import org.apache.juli.logging.Log;
import org.apache.tomcat.util.http.MimeHeaders;

/**
 * The response's status and headers as 'S', 'H' and value packets, then 'G'.
 */
final class ResponseHead {

    private ResponseHead() {
    }

    /**
     * As Tomcat's HTTP connector frames its head: an answer without a body
     * (1xx, 204, 304) gets no length, which the web server would pass on (a
     * 304's must be the 200's, and Tomcat's own zero misleads a cache); 205
     * says its empty body; an answer with trailers gets no length, so that
     * the web server chunks it and sends them in its last chunk.
     */
    static void write(Frames frames, Response response, Log log) throws IOException {
        MimeHeaders headers = response.getMimeHeaders();
        int status = response.getStatus();
        boolean entityBody = !(status < 200 || status == 204 || status == 205 || status == 304);
        if (status == 205) {
            response.setContentLength(0);
        } else if (!entityBody) {
            response.setContentLength(-1);
        }
        if (entityBody || status == 204) {
            String contentType = response.getContentType();
            if (contentType != null) {
                headers.setValue("Content-Type").setString(contentType);
            }
            String contentLanguage = response.getContentLanguage();
            if (contentLanguage != null) {
                headers.setValue("Content-Language").setString(contentLanguage);
            }
        }
        long contentLength = response.getContentLengthLong();
        if (contentLength >= 0 && response.getTrailerFields() == null) {
            headers.setValue("Content-Length").setLong(contentLength);
        }
        text(frames, Codes.STATUS, "HTTP/1.1 " + status + " " + reason(status));
        for (int i = 0; i < headers.size(); i++) {
            String name = headers.getName(i).toString();
            String value = headers.getValue(i).toString();
            if (name == null || value == null) {
                continue;
            }
            if (!token(name) || !fieldValue(value)) {
                // The web server would pass a line break on to the client.
                log.warn("srun: response header [" + name + "] dropped: a name or value no HTTP header can carry");
                continue;
            }
            text(frames, Codes.HEADER, name);
            text(frames, Codes.VALUE, value);
        }
        frames.writeHeader(Codes.SEND_HEADER, 0, true);
    }

    /** The trailers the application set, as 'T' and value packets, before the end. */
    static void writeTrailers(Frames frames, Response response, Log log) throws IOException {
        java.util.function.Supplier<java.util.Map<String,String>> supplier = response.getTrailerFields();
        java.util.Map<String,String> trailers = supplier == null ? null : supplier.get();
        if (trailers == null) {
            return;
        }
        for (java.util.Map.Entry<String,String> trailer : trailers.entrySet()) {
            String name = trailer.getKey();
            String value = trailer.getValue();
            if (name == null || value == null || !token(name) || !fieldValue(value)) {
                log.warn("srun: response trailer [" + name + "] dropped: a name or value no HTTP field can carry");
                continue;
            }
            text(frames, Codes.TRAILER, name);
            text(frames, Codes.VALUE, value);
        }
    }

    private static void text(Frames frames, int code, String text) throws IOException {
        byte[] bytes = text.getBytes(StandardCharsets.ISO_8859_1);
        frames.writePacket(code, bytes, 0, Math.min(bytes.length, Codes.MAX_LENGTH));
    }

    private static boolean token(String name) {
        if (name.isEmpty()) {
            return false;
        }
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            if (c <= ' ' || c >= 127 || "()<>@,;:\\\"/[]?={}".indexOf(c) >= 0) {
                return false;
            }
        }
        return true;
    }

    private static boolean fieldValue(String value) {
        for (int i = 0; i < value.length(); i++) {
            char c = value.charAt(i);
            if (c < ' ' && c != '\t' || c == 127 || c > 255) {
                return false;
            }
        }
        return true;
    }

    /** The web server's status line needs a reason phrase after the code. */
    static String reason(int status) {
        switch (status) {
            case 100: return "Continue";
            case 101: return "Switching Protocols";
            case 200: return "OK";
            case 201: return "Created";
            case 202: return "Accepted";
            case 203: return "Non-Authoritative Information";
            case 204: return "No Content";
            case 205: return "Reset Content";
            case 206: return "Partial Content";
            case 300: return "Multiple Choices";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 303: return "See Other";
            case 304: return "Not Modified";
            case 307: return "Temporary Redirect";
            case 308: return "Permanent Redirect";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 405: return "Method Not Allowed";
            case 406: return "Not Acceptable";
            case 408: return "Request Timeout";
            case 409: return "Conflict";
            case 410: return "Gone";
            case 411: return "Length Required";
            case 412: return "Precondition Failed";
            case 413: return "Content Too Large";
            case 414: return "URI Too Long";
            case 415: return "Unsupported Media Type";
            case 416: return "Range Not Satisfiable";
            case 417: return "Expectation Failed";
            case 422: return "Unprocessable Content";
            case 429: return "Too Many Requests";
            case 500: return "Internal Server Error";
            case 501: return "Not Implemented";
            case 502: return "Bad Gateway";
            case 503: return "Service Unavailable";
            case 504: return "Gateway Timeout";
            case 505: return "HTTP Version Not Supported";
            default: return "Status " + status;
        }
    }
}
