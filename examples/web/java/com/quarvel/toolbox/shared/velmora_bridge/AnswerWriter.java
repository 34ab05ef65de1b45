package com.quarvel.toolbox.shared.velmora_bridge;

import java.io.IOException;
import javax.servlet.AsyncContext;
import javax.servlet.AsyncEvent;
import javax.servlet.AsyncListener;
import javax.servlet.ServletOutputStream;
import javax.servlet.WriteListener;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;

/**
 * Writes a whole answer of known bytes without any thread waiting for the client to take it:
 * through the servlet API's non-blocking output, so that the request's thread goes back to the
 * pool at once and a client that reads slowly, or never, holds no thread, only its connection
 * (which the server's idle timeout ends when it takes nothing). The bytes are written from the
 * array given, not copied, so a file of the page that many clients ask for is held once.
 */
final class AnswerWriter {
    private AnswerWriter() {}

    /**
     * Sends the status, the content type and the content as the request's whole answer, and
     * completes the request once the content is written or the connection fails. The caller
     * writes nothing more to the response.
     */
    static void send(HttpServletRequest request, HttpServletResponse response, int status,
            String type, byte[] content) throws IOException {
        response.setStatus(status);
        response.setContentType(type);
        response.setContentLength(content.length);
        AsyncContext async = request.startAsync();
        // The connection's idle timeout ends a write that the client does not take; the request
        // itself has no deadline of its own.
        async.setTimeout(0);
        async.addListener(new AsyncListener() {
            @Override
            public void onComplete(AsyncEvent event) {}

            @Override
            public void onTimeout(AsyncEvent event) {
                event.getAsyncContext().complete();
            }

            @Override
            public void onError(AsyncEvent event) {
                event.getAsyncContext().complete();
            }

            @Override
            public void onStartAsync(AsyncEvent event) {}
        });
        ServletOutputStream out = response.getOutputStream();
        out.setWriteListener(new WriteListener() {
            private boolean written;

            @Override
            public void onWritePossible() throws IOException {
                // Called once the output can take more: first to write the content, then, when
                // that write did not finish at once, again once it has.
                while (out.isReady()) {
                    if (written) {
                        async.complete();
                        return;
                    }
                    written = true;
                    out.write(content);
                }
            }

            @Override
            public void onError(Throwable failure) {
                // The client went away or took nothing for the idle timeout.
                async.complete();
            }
        });
    }
}
