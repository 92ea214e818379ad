package org.tessil.example;

import java.io.IOException;
import java.io.PrintWriter;
import java.util.ArrayList;
import java.util.List;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import jakarta.servlet.http.HttpSession;

/**
 * The shop's cart: GET shows it with a visit counter kept in the session;
 * the form on index.jsp posts an item to /cart/add.
 */
public class CartServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        HttpSession session = req.getSession();
        Integer visits = (Integer) session.getAttribute("visits");
        visits = visits == null ? 1 : visits + 1;
        session.setAttribute("visits", visits);
        List<String> items = items(session);
        resp.setContentType("text/html;charset=UTF-8");
        PrintWriter out = resp.getWriter();
        out.println("<html><head><title>Cart</title><link rel='stylesheet' href='"
                + req.getContextPath() + "/style.css'></head><body>");
        out.println("<h1>Your cart</h1>");
        out.println("<p>Served by <b>" + escape(System.getProperty("tessil.name")) + "</b>; visits in this session: <b>"
                + visits + "</b>; session " + escape(session.getId()) + "</p>");
        out.println("<ul>");
        for (String item : items) {
            out.println("<li>" + escape(item) + "</li>");
        }
        out.println("</ul><p><a href='" + resp.encodeURL(req.getContextPath() + "/index.jsp") + "'>Back to the shop</a></p>");
        out.println("</body></html>");
    }

    @Override
    protected void doPost(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        req.setCharacterEncoding("UTF-8");
        String item = req.getParameter("item");
        if (item != null && !item.isBlank()) {
            List<String> items = items(req.getSession());
            items.add(item.strip());
            // Set again so that the cluster copies the changed list.
            req.getSession().setAttribute("items", items);
        }
        resp.sendRedirect(resp.encodeRedirectURL(req.getContextPath() + "/cart/"));
    }

    @SuppressWarnings("unchecked")
    private static List<String> items(HttpSession session) {
        Object items = session.getAttribute("items");
        return items == null ? new ArrayList<>() : (List<String>) items;
    }

    static String escape(String text) {
        if (text == null) {
            return "";
        }
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("'", "&#39;")
                .replace("\"", "&quot;");
    }
}
